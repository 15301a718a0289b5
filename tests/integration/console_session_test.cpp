/*
 * Integration tests that drive the console side of a remote session against an in-process test
 * relay and a scripted agent client. Each test starts the relay in SetUp, registers an agent with
 * a hello, then runs commands such as connect_to, send_input and end_session through call_command,
 * passing the fixture's app handle and shared AppState. The relay logs every message per
 * connection and direction, so assertions wait on that log or on the app's recorded events rather
 * than on fixed delays. The AppState cells console_sender, console_session and console_abort are
 * read back to check what a session leaves behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "relay/test_relay.h"
#include "session/commands/session_commands.h"
#include "session/console/frame_backlog.h"
#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/recording_app_handle.h"
#include "support/scoped_user_dirs.h"
#include "support/ws_test_client.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::json;
using testing::RecordedEvent;
using Relay = testing::TestRelay;

// Calls value() on the writer's result, so a packet that cannot be written throws and fails the
// test at this point instead of sending nothing.
std::string h264_packet(const std::string& session, std::uint32_t width, std::uint32_t height, bool keyframe,
                        std::string payload) {
  return write_frame_packet({session, width, height, keyframe, std::move(payload)}).value();
}

// Registers the test's client as an agent; its device number.
std::string hello_as_agent(testing::WsTestClient& agent, const std::string& hostname = "peer-host") {
  agent.send_text(hello_message(hostname, "127.0.0.1", "linux", std::nullopt));
  auto welcome = agent.next_text();
  // If no welcome arrives, or it has no "varnolt_id", this returns an empty string. Callers pass
  // that on as a target, so the failure shows up at the connect step.
  return welcome ? parse_relay_json(*welcome).value("varnolt_id", "") : "";
}

// The agent's next Text message, parsed; null unless it has that type.
json next_of_type(testing::WsTestClient& agent, const std::string& type) {
  auto text = agent.next_text();
  // A missing message becomes JSON null, so the is_object check below rejects it on the same path
  // as a non-object or a message of the wrong type.
  json m = text ? parse_relay_json(*text) : json(nullptr);
  if (!m.is_object() || m.value("type", "") != type) return nullptr;
  return m;
}

// TearDown stops the app handle's runtime before the members are destroyed in reverse order:
// last_console, state, app, relay and then dirs.
class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    state->ws_base = relay.url() + "//";  // trailing slashes go before "/ws/console"
  }
  void TearDown() override { app->stop(); }

  // Passes the current app and state members. Tests that replace either member therefore have
  // their later calls use the new objects.
  testing::CommandAnswer call(boost::asio::awaitable<void> (*body)(Invocation), json args = json::object()) {
    return testing::call_command(body, std::move(args), app, state);
  }
  // connect_to, then the console's connection as the relay sees it.
  int connect(const std::string& target, json extra = json::object()) {
    // These are the defaults; update() overwrites matching keys and adds new ones, such as
    // "password", from extra.
    json args = {{"target", target}, {"technician", "Ana"}, {"viewOnly", false}};
    args.update(extra);
    // The previous console connection id lets wait_for_connection skip older connections, so a
    // second connect returns the new one rather than the first.
    const int after = last_console;
    const testing::CommandAnswer answer = call(connect_to, args);
    EXPECT_TRUE(answer.resolved);
    // connect_to resolves with null before the session is up; waiting, ready and every later event
    // arrive asynchronously.
    EXPECT_EQ(answer.value, nullptr);
    auto id = relay.wait_for_connection(Relay::Role::Console, after);
    EXPECT_TRUE(id.has_value());
    // On timeout this stores 0, which matches no relay connection, so later waits on it fail
    // rather than hang on a stale id.
    last_console = id.value_or(0);
    return last_console;
  }
  // In means the console sent the message to the relay, as seen from the relay's side of the
  // connection.
  std::optional<Relay::Record> wait_text_in(int connection, const std::string& type) {
    return relay.wait_for([&](const Relay::Record& r) {
      return r.connection == connection && r.direction == Relay::Direction::In && testing::type_of(r) == type;
    });
  }
  // Out means the relay sent the message to the console.
  std::optional<Relay::Record> wait_text_out(int connection, const std::string& type) {
    return relay.wait_for([&](const Relay::Record& r) {
      return r.connection == connection && r.direction == Relay::Direction::Out && testing::type_of(r) == type;
    });
  }
  // The events after the first "console://waiting".
  std::vector<RecordedEvent> events_after_waiting() const {
    auto events = app->events();
    auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "console://waiting"; });
    // If no waiting event exists, the result is empty, so a comparison against the expected list
    // fails.
    return it == events.end() ? std::vector<RecordedEvent>{} : std::vector<RecordedEvent>(it + 1, events.end());
  }

  testing::ScopedUserDirs dirs;
  Relay relay;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  // Id of the newest console connection that connect saw, or 0 before any; connect also uses it as
  // its "after" bound.
  int last_console = 0;
};

TEST_F(ConsoleSession, OneSessionFromWaitingToClosed) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent, "sala-3");

  // Both viewOnly and password are passed through; the expected text below shows viewOnly renamed
  // to view_only and the keys in sorted order.
  const int c = connect(number, {{"technician", "Ana Lima"}, {"viewOnly", true}, {"password", "pw 1"}});
  auto connect_record = wait_text_in(c, "connect");
  ASSERT_TRUE(connect_record);
  EXPECT_EQ(connect_record->data, R"({"password":"pw 1","target":")" + number +
                                      R"(","technician":"Ana Lima","type":"connect","view_only":true})");
  ASSERT_TRUE(app->wait_for("console://waiting"));
  EXPECT_EQ(app->events()[0], (RecordedEvent{"console://waiting", {{"target", number}, {"viewOnly", true}}}));
  // The sender cell holds a value once the console's WebSocket is up.
  ASSERT_TRUE(state->console_sender->get().has_value());

  const json request = next_of_type(agent, "session_request");
  ASSERT_TRUE(request.is_object());
  const std::string id = request.at("session_id");
  agent.send_text(auth_response_message(true, id));
  ASSERT_TRUE(app->wait_for("console://ready"));
  // The ready payload renames the relay's snake_case fields to camelCase.
  EXPECT_EQ(app->events().back().payload, (json{{"hostname", "sala-3"}, {"sessionId", id}, {"varnoltId", number}}));
  EXPECT_EQ(state->console_session->get(), id);

  agent.send(OutgoingMessage::binary(h264_packet(id, 1280, 720, true, "\x00\x00\x00\x01\x67"s)));
  agent.send_text(keepalive_message(id));
  // The agent's messages reach the console in order, so the keepalive event also proves the frame
  // sent before it was handled.
  ASSERT_TRUE(app->wait_for("console://keepalive"));

  // A Ping is answered twice: by the WebSocket client and by the session through its writer.
  relay.send_ping(c, "p-1");
  // Exactly two Pongs carrying the same payload: one from the WebSocket layer and one written by
  // the session.
  EXPECT_TRUE(relay.wait_until([&](const std::vector<Relay::Record>& log) {
    return std::count_if(log.begin(), log.end(), [&](auto& r) {
             return r.connection == c && r.kind == Relay::Kind::Pong && r.data == "p-1";
           }) == 2;
  }));

  // x is given as the integer 412; the expected text shows it sent as 412.0, and the absent key
  // and text fields are sent as null.
  ASSERT_TRUE(
      call(send_input, {{"kind", "mouse"}, {"x", 412}, {"y", 300.5}, {"button", "left"}, {"action", "move"}}).resolved);
  auto input = agent.next_text();
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, R"({"action":"move","button":"left","key":null,"kind":"mouse","session_id":")" + id +
                        R"(","text":null,"type":"input","x":412.0,"y":300.5})");

  // The agent's end makes the relay send "session_ended" to the console, which clears the session
  // cell.
  agent.send_text(end_message(id));
  ASSERT_TRUE(app->wait_for("session://ended"));
  auto ended = wait_text_out(c, "session_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(state->console_session->get(), std::nullopt);

  relay.send_close(c);
  ASSERT_TRUE(app->wait_for("console://closed"));
  // The ended payload is whatever reason the relay put in its "session_ended", read back from the
  // log instead of being hard-coded.
  const std::vector<RecordedEvent> expected = {
      {"console://waiting", {{"target", number}, {"viewOnly", true}}},
      {"console://ready", {{"hostname", "sala-3"}, {"sessionId", id}, {"varnoltId", number}}},
      {"console://frame",
       {{"codec", "h264"}, {"dataB64", "AAAAAWc="}, {"height", 720}, {"keyframe", true}, {"width", 1280}}},
      {"console://keepalive", nullptr},
      {"session://ended", json::parse(ended->data).at("reason")},
      {"console://closed", nullptr},
  };
  EXPECT_EQ(app->events(), expected);
}

// The relay's texts as the page gets them; a message that no type of the console's knows, or that
// is no JSON object, leaves no event and the session goes on.
TEST_F(ConsoleSession, RelayTextsReachThePageAsTheyCome) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  const int c = connect(number);  // no password: the "connect" has no such member
  ASSERT_TRUE(wait_text_in(c, "connect"));
  EXPECT_EQ(testing::texts_of(relay.log(), c, Relay::Direction::In)[0],
            R"({"target":")" + number + R"(","technician":"Ana","type":"connect","view_only":false})");

  // Fields the console knows are passed through with their JSON types unchanged, and missing ones
  // become null. A numeric session_id and a string width are kept. Non-JSON text, a numeric or
  // unknown type, a wrong-case type, an array and truncated JSON give no event.
  const std::string messages[] = {
      R"({"type":"session_ready","session_id":7,"hostname":null})",
      R"({"type":"session_ready","session_id":"s-2","varnolt_id":12})",
      R"({"type":"frame","width":"w","jpeg_b64":"/9j/"})",
      "not json",
      R"({"type":5})",
      R"({"type":"welcome","token":"t"})",
      R"(["type","keepalive"])",
      R"({"type":"Keepalive"})",
      "{\"type\":\"keepalive\"",
  };
  for (const std::string& m : messages) relay.send_text(c, m);
  // A seven-byte binary message gives no frame event and does not stop the session.
  relay.send_binary(c, "VNFR\x02\x00\x00"s);
  // The final keepalive works as a sync marker: its event proves every earlier message was read.
  relay.send_text(c, R"({"type":"keepalive"})");
  ASSERT_TRUE(app->wait_for("console://keepalive"));
  const std::vector<RecordedEvent> expected = {
      {"console://ready", {{"hostname", nullptr}, {"sessionId", 7}, {"varnoltId", nullptr}}},
      {"console://ready", {{"hostname", nullptr}, {"sessionId", "s-2"}, {"varnoltId", 12}}},
      {"console://frame", {{"height", nullptr}, {"jpegB64", "/9j/"}, {"width", "w"}}},
      {"console://keepalive", nullptr},
  };
  EXPECT_EQ(events_after_waiting(), expected);
  // The session cell holds the session_id of the last "session_ready", here "s-2"; the numeric 7
  // from the first one did not stay.
  EXPECT_EQ(state->console_session->get(), "s-2");
}

// Each of the relay's ends of a session that waits for "session_ready" shows its text, ends the
// session and closes its connection.
TEST_F(ConsoleSession, EachEndOfTheRelayShowsItsText) {
  struct Case {
    const char* message;
    RecordedEvent shown;
  };
  // The shown text is the "reason" when it is a string, even an empty one. When "reason" is not a
  // string, a string "message" is used, as in the fourth case. Otherwise a fixed default text is
  // shown, as for a missing reason or the number 3.
  const Case cases[] = {
      {R"({"type":"session_denied","reason":"recusado"})", {"console://error", "recusado"}},
      {R"({"type":"session_denied"})", {"console://error", "Falha na sessão"}},
      {R"({"type":"error","reason":""})", {"console://error", ""}},
      {R"({"type":"error","reason":5,"message":"sem agente"})", {"console://error", "sem agente"}},
      {R"({"type":"session_ended","reason":""})", {"session://ended", ""}},
      {R"({"type":"session_ended","reason":3})", {"session://ended", "Sessão encerrada."}},
  };
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  std::size_t closed = 0;
  for (const Case& test : cases) {
    const std::size_t before = app->events().size();
    const int c = connect(number);
    // Each earlier round left exactly one waiting event, so this round's waiting is number closed
    // + 1.
    ASSERT_TRUE(app->wait_for("console://waiting", closed + 1)) << test.message;
    // The session cell is set by hand so the "session_ended" rounds can show it being cleared.
    state->console_session->set("s-1");
    relay.send_text(c, test.message);
    relay.send_text(c, R"({"type":"keepalive"})");  // never read: the session is over
    ASSERT_TRUE(app->wait_for("console://closed", ++closed)) << test.message;
    const auto events = app->events();
    const std::vector<RecordedEvent> expected = {
        {"console://waiting", {{"target", number}, {"viewOnly", false}}}, test.shown, {"console://closed", nullptr}};
    // Only this round's events are compared, taken from the count recorded before connecting.
    EXPECT_EQ(std::vector<RecordedEvent>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), expected)
        << test.message;
    if (test.shown.name == "session://ended") {
      EXPECT_EQ(state->console_session->get(), std::nullopt);
    }
  }
}

// A refusal or a relay error that comes once the session is live shows its text and ends nothing:
// the connection stays open, frames, keepalives and input go on, until the relay's session end.
TEST_F(ConsoleSession, ARelayErrorDuringALiveSessionShowsItsTextAndTheSessionGoesOn) {
  struct Case {
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {R"({"type":"error","reason":"entrada recusada"})", "entrada recusada"},
      {R"({"type":"session_denied","message":"negado agora"})", "negado agora"},
  };
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  std::size_t round = 0;
  for (const Case& test : cases) {
    ++round;
    const std::size_t before = app->events().size();
    const int c = connect(number);
    json request = next_of_type(agent, "session_request");
    if (round > 1 && !request.is_object())
      request = next_of_type(agent, "session_request");  // past the last round's session_ended
    ASSERT_TRUE(request.is_object()) << test.message;
    const std::string id = request.at("session_id");
    agent.send_text(auth_response_message(true, id));
    // The counts of ready, error and keepalive events grow by one per round, so each wait uses the
    // round number.
    ASSERT_TRUE(app->wait_for("console://ready", round)) << test.message;

    relay.send_text(c, test.message);
    ASSERT_TRUE(app->wait_for("console://error", round)) << test.message;
    agent.send(OutgoingMessage::binary(h264_packet(id, 64, 32, true, "\x00\x00\x00\x01\x67"s)));
    agent.send_text(keepalive_message(id));
    // The agent sent the frame and then the keepalive, so the keepalive event shows the read loop
    // survived the error.
    ASSERT_TRUE(app->wait_for("console://keepalive", round)) << test.message << ": the session stopped reading";
    ASSERT_TRUE(call(send_input, {{"kind", "key"}, {"action", "down"}, {"key", "a"}}).resolved);
    const json input = next_of_type(agent, "input");
    ASSERT_TRUE(input.is_object()) << test.message << ": input no longer reaches the relay";
    EXPECT_EQ(input.value("session_id", ""), id);
    const auto log = relay.log();
    // Neither side may have closed this connection; the error was only shown.
    EXPECT_FALSE(std::any_of(log.begin(), log.end(),
                             [&](const Relay::Record& r) {
                               return r.connection == c &&
                                      (r.kind == Relay::Kind::Close || r.kind == Relay::Kind::Closed);
                             }))
        << test.message << ": the console closed its connection";

    // The relay's session end still ends it, and its connection with it.
    agent.send_text(end_message(id));
    ASSERT_TRUE(app->wait_for("console://closed", round)) << test.message;
    ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
      return r.connection == c && r.direction == Relay::Direction::In && r.kind == Relay::Kind::Close;
    })) << test.message;
    const auto events = app->events();
    std::vector<std::string> names;
    for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it) {
      names.push_back(it->name);
    }
    // The frame event sits between the error and the keepalive because that is the order the agent
    // sent them.
    EXPECT_EQ(names,
              (std::vector<std::string>{"console://waiting", "console://ready", "console://error", "console://frame",
                                        "console://keepalive", "session://ended", "console://closed"}))
        << test.message;
    const auto error = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(),
                                    [](auto& e) { return e.name == "console://error"; });
    ASSERT_NE(error, events.end());
    EXPECT_EQ(error->payload, test.shown);
  }
}

TEST_F(ConsoleSession, UnknownDeviceAndUnreachableRelay) {
  // The relay does not know this target, so it answers the console's "connect" with an "error"
  // text.
  const int c = connect("123 abc");
  auto error = wait_text_out(c, "error");
  ASSERT_TRUE(error);
  ASSERT_TRUE(app->wait_for("console://closed")) << "the first session ends with the relay's error";
  EXPECT_EQ(app->events()[1], (RecordedEvent{"console://error", json::parse(error->data).at("reason")}));

  // Nobody listens on the port any more: the answer is still null, then error and closed.
  const auto port = relay.port();
  relay.stop();
  // The relay was stopped, so this URL now points at a port that nobody serves.
  state->ws_base = "ws://127.0.0.1:" + std::to_string(port);
  state->console_sender->set(std::nullopt);
  // Both cells are seeded so the test can check that a failed connect leaves them as they were.
  state->console_session->set("kept");
  const std::size_t before = app->events().size();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      call(connect_to, {{"target", "1"}, {"technician", "Ana"}, {"viewOnly", false}, {"password", nullptr}}).resolved);
  ASSERT_TRUE(app->wait_for("console://closed", 2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto events = app->events();
  // Exactly two new events, error then closed, with no waiting, since the WebSocket never opened.
  ASSERT_EQ(events.size(), before + 2);
  const RecordedEvent& failure = events[events.size() - 2];
  EXPECT_EQ(failure.name, "console://error");
  EXPECT_THAT(failure.payload.get<std::string>(), ::testing::StartsWith("conectar console WS: "));
  // The message after the fixed prefix is not empty: it carries the cause of the connect failure.
  EXPECT_GT(failure.payload.get<std::string>().size(), std::string("conectar console WS: ").size());
  EXPECT_EQ(events.back(), (RecordedEvent{"console://closed", nullptr}));
  EXPECT_THAT(err, ::testing::HasSubstr("console: " + failure.payload.get<std::string>() + "\n"));
  EXPECT_FALSE(state->console_sender->get().has_value()) << "a failed connect touches no cell";
  EXPECT_EQ(state->console_session->get(), "kept");
}

TEST_F(ConsoleSession, AbortedTaskEmitsNothingWhileItsEndStillReachesTheRelay) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  const int c = connect(number);
  const json request = next_of_type(agent, "session_request");
  ASSERT_TRUE(request.is_object());
  const std::string id = request.at("session_id");
  agent.send_text(auth_response_message(true, id));
  ASSERT_TRUE(app->wait_for("console://ready"));

  // end_session on a live session makes the console send "end" with the session id on the same
  // connection.
  ASSERT_TRUE(call(end_session).resolved);
  auto end = wait_text_in(c, "end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, end_message(id));
  // The relay answers with "session_ended", frames still come, then the connection ends: the
  // aborted task reports none of it.
  ASSERT_TRUE(wait_text_out(c, "session_ended"));
  relay.send_text(c, R"({"type":"keepalive"})");
  relay.send_close(c);
  // No sync marker works here because the aborted task emits nothing, so a fixed pause gives any
  // stray event time to show up.
  std::this_thread::sleep_for(200ms);
  const std::vector<RecordedEvent> after_ready = {{"session://ended", nullptr}};
  auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<RecordedEvent>(events.begin() + 2, events.end()), after_ready);
  // The abort cell is cleared once the task has ended.
  EXPECT_EQ(state->console_abort->get(), std::nullopt);
}

// End the session at every point of its start, from before the WebSocket is up to after "connect"
// went out: a console connection never carries "connect" without its "end" behind it, and
// nothing follows the abort but that "end".
TEST_F(ConsoleSession, AbortAtAnyPointOfTheStartNeverLeavesAConnectWithoutItsEnd) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);  // its requests stay unanswered
  int with_connect = 0;
  // The delay grows by 25 µs per step, from 0 to 2975 µs, moving end_session across the whole
  // start of the session.
  for (int step = 0; step < 120; ++step) {
    // A fresh state per step means no cell from the previous step's session is seen. ws_base has
    // no trailing slashes here.
    state = std::make_shared<AppState>();
    state->ws_base = relay.url();
    const int after = last_console;
    ASSERT_TRUE(call(connect_to, {{"target", number}, {"technician", "Ana"}, {"viewOnly", false}}).resolved);
    std::this_thread::sleep_for(std::chrono::microseconds(step * 25));
    ASSERT_TRUE(call(end_session).resolved);

    auto id = relay.wait_for_connection(Relay::Role::Console, after);
    ASSERT_TRUE(id) << "step " << step;
    last_console = *id;
    // Waiting for Closed makes this connection's log complete before its texts are read.
    ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
      return r.connection == *id && r.kind == Relay::Kind::Closed;
    })) << "step "
        << step;
    const auto texts = testing::texts_of(relay.log(), *id, Relay::Direction::In);
    std::vector<std::string> types;
    for (const auto& text : texts) types.push_back(parse_relay_json(text).value("type", ""));
    // An abort before "connect" went out leaves no text on the connection; such steps count as
    // passing.
    if (types.empty()) continue;
    ++with_connect;
    EXPECT_EQ(types, (std::vector<std::string>{"connect", "end"})) << "step " << step;
  }
  // If no step reached "connect", the ordering check never ran, so this guards the test's
  // coverage.
  EXPECT_GT(with_connect, 0) << "no step got as far as \"connect\"";
}

TEST_F(ConsoleSession, SecondConnectEndsTheFirstSilentlyAndTakesOver) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  const int first = connect(number);
  ASSERT_TRUE(app->wait_for("console://waiting", 1));
  const int second = connect(number);
  ASSERT_TRUE(app->wait_for("console://waiting", 2));
  ASSERT_NE(first, second);
  // The second connect_to ends the first session by sending "end" on the first connection.
  ASSERT_TRUE(wait_text_in(first, "end"));

  // The next end_session applies to the second session only, since it took over.
  ASSERT_TRUE(call(end_session).resolved);
  ASSERT_TRUE(wait_text_in(second, "end"));
  for (int c : {first, second}) {
    EXPECT_TRUE(relay.wait_for([&](const Relay::Record& r) {
      return r.connection == c && r.kind == Relay::Kind::Closed;
    })) << c;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(app->names(), (std::vector<std::string>{"console://waiting", "console://waiting", "session://ended"}));
}

TEST_F(ConsoleSession, GarbageTruncatedAndFloodedFramesNeverStopTheSession) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const int c = connect(hello_as_agent(agent));  // the request stays unanswered
  ASSERT_TRUE(app->wait_for("console://waiting"));
  const std::string good = h264_packet("s", 64, 32, false, "\x00\x00\x00\x01"s);
  int valid = 0;
  // Every fifth message is a valid packet: 600 of the 3000. The other four cases are varied
  // garbage that must give no frame.
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0:
        relay.send_binary(c, good);
        ++valid;
        break;
      case 1:
        // The first i % 16 bytes of the good packet; for example, i = 6 sends 6 bytes and i = 16
        // sends an empty message.
        relay.send_binary(c, good.substr(0, static_cast<std::size_t>(i) % 16));
        break;
      case 2:
        // A fixed prefix followed by 200 bytes of 0xFF, which must give no frame event.
        relay.send_binary(c, "VNFR\x02\xFF" + std::string(200, '\xFF'));
        break;
      case 3:
        // A binary message of i % 37 bytes, each the low byte of i; i = 3 sends three 0x03 bytes.
        relay.send_binary(c, std::string(static_cast<std::size_t>(i % 37), static_cast<char>(i)));
        break;
      case 4:
        // Up to 40 '[' characters as text, which is never valid JSON.
        relay.send_text(c, std::string(static_cast<std::size_t>(i % 41), '['));
        break;
    }
  }
  // One large packet: 4 MiB of payload.
  relay.send_binary(c, h264_packet("", 3840, 2160, true, std::string(4 << 20, '\x5A')));
  relay.send_close(c);
  // The 20 s timeout leaves time to encode the large packet below.
  ASSERT_TRUE(app->wait_for("console://closed", 1, 20s));
  auto events = app->events();
  const auto frames = std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "console://frame"; });
  // The 600 valid packets plus the large one.
  EXPECT_EQ(frames, valid + 1);
  // Base64 needs ceil(n / 3) * 4 characters: (4194304 + 2) / 3 * 4 = 5592408. The second-to-last
  // event is the large frame, because closed is last.
  EXPECT_EQ(events[events.size() - 2].payload.at("dataB64").get<std::string>().size(),
            std::size_t{(4 << 20) + 2} / 3 * 4);
}

// A page that falls behind holds at most kFrameBacklogLimit frames however many arrive; once it
// catches up, frames reach it again from the next IDR on, never from inside a group.
TEST_F(ConsoleSession, FramesWaitingForThePageAreBoundedAndResumeAtTheNextIdr) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  const int c = connect(number);
  const json request = next_of_type(agent, "session_request");
  ASSERT_TRUE(request.is_object());
  const std::string id = request.at("session_id");
  agent.send_text(auth_response_message(true, id));
  ASSERT_TRUE(app->wait_for("console://ready"));

  // Frame n is 16 + 2n wide, so that each one can be told apart on the page's side.
  const std::string idr = "\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x65\x88"s;
  const std::string p_slice = "\x00\x00\x00\x01\x41\x9a"s;
  // Width 16 + 2n marks frame n; for example, frame 405 has width 826.
  auto send_frame = [&](std::uint32_t n, bool is_idr) {
    agent.send(OutgoingMessage::binary(h264_packet(id, 16 + 2 * n, 16, is_idr, is_idr ? idr : p_slice)));
  };
  // A keepalive behind the frames: once the relay has sent it, it sends "session_ready", which no
  // backlog holds back; once the page sees that, every frame before it was handled.
  int syncs = 0;
  // The relay forwards the agent's keepalive to the console. Once the log shows it went out, the
  // "session_ready" sent after it reaches the console after every frame sent before it. Ready
  // events count 1 + syncs because of the session's own ready.
  auto sync = [&] {
    agent.send_text(keepalive_message(id));
    ++syncs;
    ASSERT_TRUE(relay.wait_until([&](const std::vector<Relay::Record>& log) {
      return std::count_if(log.begin(), log.end(), [&](const Relay::Record& r) {
               return r.connection == c && r.direction == Relay::Direction::Out && testing::type_of(r) == "keepalive";
             }) >= syncs;
    }));
    relay.send_text(c, R"({"type":"session_ready","session_id":")" + id + R"("})");
    ASSERT_TRUE(app->wait_for("console://ready", 1 + syncs, 10s));
  };
  auto frame_widths = [&] {
    std::vector<std::uint32_t> widths;
    for (const auto& e : app->events())
      if (e.name == "console://frame") widths.push_back(e.payload.at("width").get<std::uint32_t>());
    return widths;
  };

  // From here the fake app holds counted events, acting as a page that has not caught up.
  app->hold_counted(true);
  send_frame(0, true);
  // One IDR followed by 399 P-slices, 400 frames in one group, far more than the backlog takes.
  for (std::uint32_t n = 1; n < 400; ++n) send_frame(n, false);
  sync();
  std::vector<std::uint32_t> first_group;
  // Only the first kFrameBacklogLimit frames arrive, with widths 16, 18 and so on.
  for (std::uint32_t n = 0; n < kFrameBacklogLimit; ++n) first_group.push_back(16 + 2 * n);
  EXPECT_EQ(frame_widths(), first_group);
  EXPECT_EQ(app->held_count(), kFrameBacklogLimit);

  // The page catches up: the rest of the group stays dropped; the next IDR starts again.
  app->hold_counted(false);
  // Releasing returns how many events were held, which equals the backlog limit.
  EXPECT_EQ(app->release_counted(), kFrameBacklogLimit);
  // Frames 400 to 404 still belong to the group whose tail was dropped, so none of them may
  // appear.
  for (std::uint32_t n = 400; n < 405; ++n) send_frame(n, false);
  send_frame(405, true);
  send_frame(406, false);
  sync();
  auto expected = first_group;
  expected.push_back(16 + 2 * 405);
  // Frames 405 and 406 (widths 826 and 828) are the only new ones, starting at the IDR.
  expected.push_back(16 + 2 * 406);
  EXPECT_EQ(frame_widths(), expected);
  const auto events = app->events();
  auto resumed = std::find_if(events.begin(), events.end(), [](auto& e) {
    return e.name == "console://frame" && e.payload.at("width") == 16 + 2 * 405;
  });
  ASSERT_NE(resumed, events.end());
  EXPECT_EQ(resumed->payload.at("keyframe"), true);
}

// A viewed device that floods "keepalive" or JSON "frame" messages reaches a page that is behind
// with no more events than the backlog holds; once the page catches up they pass again.
TEST_F(ConsoleSession, KeepaliveAndJsonFrameFloodsAreHeldToTheBacklog) {
  struct Flood {
    const char* message;
    const char* event;
  };
  int round = 0;
  // One round per flood kind, each with a new agent and a new console connection.
  for (const Flood& flood : {Flood{R"({"type":"keepalive","session_id":"s"})", "console://keepalive"},
                             Flood{R"({"type":"frame","width":8,"height":8,"jpeg_b64":"/9j/"})", "console://frame"}}) {
    testing::WsTestClient agent(relay.url() + "/ws/agent");
    const std::string number = hello_as_agent(agent);
    const int c = connect(number);
    ASSERT_TRUE(wait_text_in(c, "connect")) << flood.event;
    auto count = [&](const char* event) {
      const auto names = app->names();
      return std::size_t(std::count(names.begin(), names.end(), event));
    };
    // Counts taken before the flood, so only this round's events are measured.
    const std::size_t before = count(flood.event);
    std::size_t readies = count("console://ready");
    // Messages to one connection leave the relay in order: once the page sees the "session_ready"
    // behind them, every message of the flood was handled.
    auto sync = [&] {
      relay.send_text(c, R"({"type":"session_ready","session_id":"s"})");
      ASSERT_TRUE(app->wait_for("console://ready", ++readies, 10s)) << flood.event;
    };

    app->hold_counted(true);
    // 500 copies, many more than kFrameBacklogLimit, while the page is held.
    for (int i = 0; i < 500; ++i) relay.send_text(c, flood.message);
    sync();
    EXPECT_EQ(count(flood.event) - before, kFrameBacklogLimit) << flood.event;
    EXPECT_EQ(app->held_count(), kFrameBacklogLimit) << flood.event;

    app->hold_counted(false);
    EXPECT_EQ(app->release_counted(), kFrameBacklogLimit);
    for (int i = 0; i < 3; ++i) relay.send_text(c, flood.message);
    sync();
    // After release the three new messages all pass, on top of the limit counted earlier.
    EXPECT_EQ(count(flood.event) - before, kFrameBacklogLimit + 3) << flood.event;
    // Ends the connection from the relay's side, so the round closes and the next round's connect
    // starts a new session.
    relay.drop(c);
    ASSERT_TRUE(app->wait_for("console://closed", std::size_t(++round)));
  }
}

// The descriptors that this process holds open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  // Counts the entries of /proc/self/fd, so this works only on Linux.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every end of a console session closes its connection from the console's side, a Close frame
// first, while the relay leaves every connection open: the relay's ends ("session_denied",
// "error", "session_ended") and the local ones (end_session while viewing or while waiting, a
// second connect_to). A local end sends its "end" before the Close.
TEST_F(ConsoleSession, EveryEndClosesTheConnectionFromTheConsole) {
  enum class How { Refused, UnknownDevice, EndedByAgent, EndedWhileViewing, EndedWhileWaiting, ConnectedAgain };
  struct Case {
    const char* name;
    How how;
    const char* last_event;  // of the ended session; "" when it emits nothing more
    bool sends_end;
  };
  // The relay-side ends send no "end", so the console's last text is its "connect". The local ends
  // send "end" last.
  const Case cases[] = {
      {"session_denied", How::Refused, "console://closed", false},
      {"error", How::UnknownDevice, "console://closed", false},
      {"session_ended", How::EndedByAgent, "console://closed", false},
      {"end_session while viewing", How::EndedWhileViewing, "session://ended", true},
      {"end_session while waiting", How::EndedWhileWaiting, "session://ended", true},
      {"a second connect_to", How::ConnectedAgain, "console://waiting", true},
  };
  for (const Case& test : cases) {
    // The state goes before the runtime: its abort handle holds a strand of that runtime.
    state = std::make_shared<AppState>();
    // The new state comes first, so the old state does not outlive the old runtime that its abort
    // handle refers to.
    app->stop();
    app = std::make_shared<testing::RecordingAppHandle>();
    state->ws_base = relay.url();
    testing::WsTestClient agent(relay.url() + "/ws/agent");
    const std::string number = hello_as_agent(agent);

    // "000" gives the unknown-device case, where the relay answers with an "error" and the agent
    // gets no request.
    const int c = connect(test.how == How::UnknownDevice ? "000" : number);
    ASSERT_TRUE(app->wait_for("console://waiting")) << test.name;
    std::string id;
    if (test.how != How::UnknownDevice) {
      const json request = next_of_type(agent, "session_request");
      ASSERT_TRUE(request.is_object()) << test.name;
      id = request.at("session_id");
    }
    switch (test.how) {
      case How::Refused:
        agent.send_text(auth_response_message(false, id));
        break;
      case How::UnknownDevice:
        break;
      case How::EndedByAgent:
        agent.send_text(auth_response_message(true, id));
        ASSERT_TRUE(app->wait_for("console://ready")) << test.name;
        agent.send_text(end_message(id));
        break;
      case How::EndedWhileViewing:
        agent.send_text(auth_response_message(true, id));
        ASSERT_TRUE(app->wait_for("console://ready")) << test.name;
        // The console role names which side end_session applies to.
        ASSERT_TRUE(call(end_session, {{"role", "console"}}).resolved);
        break;
      case How::EndedWhileWaiting:
        ASSERT_TRUE(call(end_session, {{"role", "console"}}).resolved);
        break;
      case How::ConnectedAgain:
        // The second connect_to ends the first session, whose connection c is checked below.
        connect(number);
        break;
    }
    // The Close frame must come from the console (In), not from the relay.
    auto close = relay.wait_for([&](const Relay::Record& r) {
      return r.connection == c && r.direction == Relay::Direction::In && r.kind == Relay::Kind::Close;
    });
    ASSERT_TRUE(close) << test.name << ": no Close frame from the console";
    ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
      return r.connection == c && r.kind == Relay::Kind::Closed;
    })) << test.name;
    const auto log = relay.log();
    EXPECT_FALSE(std::any_of(log.begin(), log.end(),
                             [&](const Relay::Record& r) {
                               return r.connection == c && r.direction == Relay::Direction::Out &&
                                      r.kind == Relay::Kind::Close;
                             }))
        << test.name << ": the relay started no close";
    const auto texts = testing::texts_of(log, c, Relay::Direction::In);
    ASSERT_FALSE(texts.empty()) << test.name;
    // The last text the console sent shows whether this kind of end sends "end".
    EXPECT_EQ(parse_relay_json(texts.back()).value("type", ""), test.sends_end ? "end" : "connect") << test.name;
    auto end = std::find_if(log.begin(), log.end(), [&](const Relay::Record& r) {
      return r.connection == c && r.direction == Relay::Direction::In && testing::type_of(r) == "end";
    });
    if (end != log.end()) {
      // The log timestamps show that "end" was sent no later than the Close frame.
      EXPECT_LE(end->at, close->at) << test.name << ": \"end\" goes before the Close";
    }

    std::this_thread::sleep_for(100ms);  // nothing more comes from the ended session
    // After a second connect_to, the last event is the new session's waiting; the first session
    // emits nothing more.
    EXPECT_EQ(app->names().back(), test.last_event) << test.name;
    if (test.how == How::ConnectedAgain) {
      EXPECT_EQ(app->names(), (std::vector<std::string>{"console://waiting", "console://waiting"}));
      // Ends the second session so the next case starts with no open console connection.
      ASSERT_TRUE(call(end_session, {{"role", "console"}}).resolved);  // the second one's turn
      ASSERT_TRUE(relay.wait_for(
          [&](const Relay::Record& r) { return r.connection == last_console && r.kind == Relay::Kind::Closed; }));
    }
  }
}

// Refused and ended sessions leave no descriptor behind: the relay runs in this process, so each
// connection left open would hold two.
TEST_F(ConsoleSession, RefusedAndEndedSessionsLeaveNoDescriptorOpen) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  std::size_t refused = 0;
  // One connect followed by either a refusal, or an acceptance and an end_session.
  auto one_session = [&](bool accept) {
    const int c = connect(number);
    auto text = agent.next_text();
    ASSERT_TRUE(text);
    const json request = parse_relay_json(*text);
    ASSERT_EQ(request.value("type", ""), "session_request") << *text;
    const std::string id = request.at("session_id");
    agent.send_text(auth_response_message(accept, id));
    if (accept) {
      ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
        return r.connection == c && r.direction == Relay::Direction::Out && testing::type_of(r) == "session_ready";
      }));
      ASSERT_TRUE(call(end_session, {{"role", "console"}}).resolved);
      // "session_ended" reaching the agent confirms that the console's end went through the relay.
      ASSERT_TRUE(next_of_type(agent, "session_ended").is_object());
    }
    // The refusal has reached the console: the next connect_to ends no session that still waits.
    if (!accept) {
      ASSERT_TRUE(app->wait_for("console://error", ++refused));
    }
  };
  one_session(false);  // the runtime's and the relay's own descriptors are open by now
  one_session(true);
  // Until only the agent's connection is left (or the wait gives up: then the count tells).
  relay.wait_until([](const std::vector<Relay::Record>& log) {
    return std::count_if(log.begin(), log.end(), [](auto& r) { return r.kind == Relay::Kind::Opened; }) ==
           std::count_if(log.begin(), log.end(), [](auto& r) { return r.kind == Relay::Kind::Closed; }) + 1;
  });
  // This baseline includes the runtime's and relay's own descriptors, opened by the first two
  // sessions.
  const std::size_t level = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    one_session(false);
    one_session(true);
  }
  std::size_t now = open_descriptors();
  // Polls for up to 500 × 10 ms = 5 s for closing connections to release their descriptors.
  for (int wait = 0; wait < 500 && now > level; ++wait) {
    std::this_thread::sleep_for(10ms);
    now = open_descriptors();
  }
  EXPECT_LE(now, level) << "after 50 refused and 50 ended sessions";
  // The relay must also hold no open console connection after the 100 sessions.
  EXPECT_TRUE(relay.open_connections(Relay::Role::Console).empty());
}

}  // namespace
}  // namespace varnolt
