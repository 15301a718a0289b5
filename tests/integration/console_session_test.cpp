#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

std::string h264_packet(const std::string& session, std::uint32_t width, std::uint32_t height, bool keyframe,
                        std::string payload) {
  return write_frame_packet({session, width, height, keyframe, std::move(payload)}).value();
}

// Registers the test's client as an agent; its device number.
std::string hello_as_agent(testing::WsTestClient& agent, const std::string& hostname = "peer-host") {
  agent.send_text(hello_message(hostname, "127.0.0.1", "linux", std::nullopt));
  auto welcome = agent.next_text();
  return welcome ? parse_relay_json(*welcome).value("varnolt_id", "") : "";
}

// The agent's next Text message, parsed; null unless it has that type.
json next_of_type(testing::WsTestClient& agent, const std::string& type) {
  auto text = agent.next_text();
  json m = text ? parse_relay_json(*text) : json(nullptr);
  if (!m.is_object() || m.value("type", "") != type) return nullptr;
  return m;
}

class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    state->ws_base = relay.url() + "//";  // trailing slashes go before "/ws/console"
  }
  void TearDown() override { app->stop(); }

  testing::CommandAnswer call(boost::asio::awaitable<void> (*body)(Invocation), json args = json::object()) {
    return testing::call_command(body, std::move(args), app, state);
  }
  // connect_to, then the console's connection as the relay sees it.
  int connect(const std::string& target, json extra = json::object()) {
    json args = {{"target", target}, {"technician", "Ana"}, {"viewOnly", false}};
    args.update(extra);
    const int after = last_console;
    const testing::CommandAnswer answer = call(connect_to, args);
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.value, nullptr);
    auto id = relay.wait_for_connection(Relay::Role::Console, after);
    EXPECT_TRUE(id.has_value());
    last_console = id.value_or(0);
    return last_console;
  }
  std::optional<Relay::Record> wait_text_in(int connection, const std::string& type) {
    return relay.wait_for([&](const Relay::Record& r) {
      return r.connection == connection && r.direction == Relay::Direction::In && testing::type_of(r) == type;
    });
  }
  std::optional<Relay::Record> wait_text_out(int connection, const std::string& type) {
    return relay.wait_for([&](const Relay::Record& r) {
      return r.connection == connection && r.direction == Relay::Direction::Out && testing::type_of(r) == type;
    });
  }
  // The events after the first "console://waiting".
  std::vector<RecordedEvent> events_after_waiting() const {
    auto events = app->events();
    auto it = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "console://waiting"; });
    return it == events.end() ? std::vector<RecordedEvent>{} : std::vector<RecordedEvent>(it + 1, events.end());
  }

  testing::ScopedUserDirs dirs;
  Relay relay;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  int last_console = 0;
};

TEST_F(ConsoleSession, OneSessionFromWaitingToClosed) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent, "sala-3");

  const int c = connect(number, {{"technician", "Ana Lima"}, {"viewOnly", true}, {"password", "pw 1"}});
  auto connect_record = wait_text_in(c, "connect");
  ASSERT_TRUE(connect_record);
  EXPECT_EQ(connect_record->data, R"({"password":"pw 1","target":")" + number +
                                      R"(","technician":"Ana Lima","type":"connect","view_only":true})");
  ASSERT_TRUE(app->wait_for("console://waiting"));
  EXPECT_EQ(app->events()[0], (RecordedEvent{"console://waiting", {{"target", number}, {"viewOnly", true}}}));
  ASSERT_TRUE(state->console_sender->get().has_value());

  const json request = next_of_type(agent, "session_request");
  ASSERT_TRUE(request.is_object());
  const std::string id = request.at("session_id");
  agent.send_text(auth_response_message(true, id));
  ASSERT_TRUE(app->wait_for("console://ready"));
  EXPECT_EQ(app->events().back().payload, (json{{"hostname", "sala-3"}, {"sessionId", id}, {"varnoltId", number}}));
  EXPECT_EQ(state->console_session->get(), id);

  agent.send(OutgoingMessage::binary(h264_packet(id, 1280, 720, true, "\x00\x00\x00\x01\x67"s)));
  agent.send_text(keepalive_message(id));
  ASSERT_TRUE(app->wait_for("console://keepalive"));

  // A Ping is answered twice: by the WebSocket client and by the session through its writer.
  relay.send_ping(c, "p-1");
  EXPECT_TRUE(relay.wait_until([&](const std::vector<Relay::Record>& log) {
    return std::count_if(log.begin(), log.end(), [&](auto& r) {
             return r.connection == c && r.kind == Relay::Kind::Pong && r.data == "p-1";
           }) == 2;
  }));

  ASSERT_TRUE(
      call(send_input, {{"kind", "mouse"}, {"x", 412}, {"y", 300.5}, {"button", "left"}, {"action", "move"}}).resolved);
  auto input = agent.next_text();
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, R"({"action":"move","button":"left","key":null,"kind":"mouse","session_id":")" + id +
                        R"(","text":null,"type":"input","x":412.0,"y":300.5})");

  agent.send_text(end_message(id));
  ASSERT_TRUE(app->wait_for("session://ended"));
  auto ended = wait_text_out(c, "session_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(state->console_session->get(), std::nullopt);

  relay.send_close(c);
  ASSERT_TRUE(app->wait_for("console://closed"));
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

TEST_F(ConsoleSession, RefusalAndRelayErrorsShowTheirTextsAndTheLoopGoesOn) {
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  const std::string number = hello_as_agent(agent);
  const int c = connect(number);  // no password: the "connect" has no such member
  ASSERT_TRUE(wait_text_in(c, "connect"));
  EXPECT_EQ(testing::texts_of(relay.log(), c, Relay::Direction::In)[0],
            R"({"target":")" + number + R"(","technician":"Ana","type":"connect","view_only":false})");
  const json request = next_of_type(agent, "session_request");
  ASSERT_TRUE(request.is_object());
  agent.send_text(auth_response_message(false, request.at("session_id")));
  auto denied = wait_text_out(c, "session_denied");
  ASSERT_TRUE(denied);
  ASSERT_TRUE(app->wait_for("console://error"));

  // The relay's other texts, then a marker: dropped messages leave no event in between.
  const std::string messages[] = {
      R"({"type":"error","reason":""})",
      R"({"type":"error","reason":5,"message":"sem agente"})",
      R"({"type":"session_denied"})",
      R"({"type":"session_ready","session_id":7,"hostname":null})",
      R"({"type":"session_ended","reason":""})",
      R"({"type":"session_ready","session_id":"s-2","varnolt_id":12})",
      R"({"type":"session_ended","reason":3})",
      R"({"type":"frame","width":"w","jpeg_b64":"/9j/"})",
      "not json",
      R"({"type":5})",
      R"({"type":"welcome","token":"t"})",
      R"(["type","keepalive"])",
      R"({"type":"Keepalive"})",
      "{\"type\":\"keepalive\"",
  };
  for (const std::string& m : messages) relay.send_text(c, m);
  relay.send_binary(c, "VNFR\x02\x00\x00"s);
  relay.send_text(c, R"({"type":"keepalive"})");
  ASSERT_TRUE(app->wait_for("console://keepalive"));
  std::this_thread::sleep_for(50ms);
  relay.drop(c);
  ASSERT_TRUE(app->wait_for("console://closed"));

  const std::vector<RecordedEvent> expected = {
      {"console://error", json::parse(denied->data).at("reason")},
      {"console://error", ""},
      {"console://error", "sem agente"},
      {"console://error", "Falha na sessão"},
      {"console://ready", {{"hostname", nullptr}, {"sessionId", 7}, {"varnoltId", nullptr}}},
      {"session://ended", ""},
      {"console://ready", {{"hostname", nullptr}, {"sessionId", "s-2"}, {"varnoltId", 12}}},
      {"session://ended", "Sessão encerrada."},
      {"console://frame", {{"height", nullptr}, {"jpegB64", "/9j/"}, {"width", "w"}}},
      {"console://keepalive", nullptr},
      {"console://closed", nullptr},
  };
  EXPECT_EQ(events_after_waiting(), expected);
}

TEST_F(ConsoleSession, UnknownDeviceAndUnreachableRelay) {
  const int c = connect("123 abc");
  auto error = wait_text_out(c, "error");
  ASSERT_TRUE(error);
  ASSERT_TRUE(app->wait_for("console://error"));
  EXPECT_EQ(app->events().back().payload, json::parse(error->data).at("reason"));

  // Nobody listens on the port any more: the answer is still null, then error and closed.
  const auto port = relay.port();
  relay.stop();
  ASSERT_TRUE(app->wait_for("console://closed")) << "the first session ends with its connection";
  state->ws_base = "ws://127.0.0.1:" + std::to_string(port);
  state->console_sender->set(std::nullopt);
  state->console_session->set("kept");
  const std::size_t before = app->events().size();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(
      call(connect_to, {{"target", "1"}, {"technician", "Ana"}, {"viewOnly", false}, {"password", nullptr}}).resolved);
  ASSERT_TRUE(app->wait_for("console://closed", 2));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto events = app->events();
  ASSERT_EQ(events.size(), before + 2);
  const RecordedEvent& failure = events[events.size() - 2];
  EXPECT_EQ(failure.name, "console://error");
  EXPECT_THAT(failure.payload.get<std::string>(), ::testing::StartsWith("conectar console WS: "));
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

  ASSERT_TRUE(call(end_session).resolved);
  auto end = wait_text_in(c, "end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data, end_message(id));
  // The relay answers with "session_ended", frames still come, then the connection ends: the
  // aborted task reports none of it.
  ASSERT_TRUE(wait_text_out(c, "session_ended"));
  relay.send_text(c, R"({"type":"keepalive"})");
  relay.send_close(c);
  std::this_thread::sleep_for(200ms);
  const std::vector<RecordedEvent> after_ready = {{"session://ended", nullptr}};
  auto events = app->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(std::vector<RecordedEvent>(events.begin() + 2, events.end()), after_ready);
  EXPECT_EQ(state->console_abort->get(), std::nullopt);
}

// End the session at every point of its start, from before the WebSocket is up to after "connect"
// went out: a console connection never carries "connect" without its "end" behind it, and
// nothing follows the abort but that "end".
TEST_F(ConsoleSession, AbortAtAnyPointOfTheStartNeverLeavesAConnectWithoutItsEnd) {
  int with_connect = 0;
  for (int step = 0; step < 120; ++step) {
    state = std::make_shared<AppState>();
    state->ws_base = relay.url();
    const int after = last_console;
    ASSERT_TRUE(call(connect_to, {{"target", "111"}, {"technician", "Ana"}, {"viewOnly", false}}).resolved);
    std::this_thread::sleep_for(std::chrono::microseconds(step * 25));
    ASSERT_TRUE(call(end_session).resolved);
    state.reset();  // the last sender goes: the writer, if any, ends and lets the connection go

    auto id = relay.wait_for_connection(Relay::Role::Console, after);
    ASSERT_TRUE(id) << "step " << step;
    last_console = *id;
    ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
      return r.connection == *id && r.kind == Relay::Kind::Closed;
    })) << "step "
        << step;
    const auto texts = testing::texts_of(relay.log(), *id, Relay::Direction::In);
    std::vector<std::string> types;
    for (const auto& text : texts) types.push_back(parse_relay_json(text).value("type", ""));
    if (types.empty()) continue;
    ++with_connect;
    EXPECT_EQ(types, (std::vector<std::string>{"connect", "end"})) << "step " << step;
  }
  EXPECT_GT(with_connect, 0) << "no step got as far as \"connect\"";
}

TEST_F(ConsoleSession, SecondConnectTakesOverAndOnlyItIsAborted) {
  const int first = connect("111");
  ASSERT_TRUE(app->wait_for("console://error", 1));
  const int second = connect("222");
  ASSERT_TRUE(app->wait_for("console://error", 2));
  ASSERT_NE(first, second);

  ASSERT_TRUE(call(end_session).resolved);
  ASSERT_TRUE(wait_text_in(second, "end"));
  EXPECT_TRUE(testing::texts_of(relay.log(), first, Relay::Direction::In).size() == 1) << "only \"connect\"";

  relay.send_text(second, R"({"type":"keepalive"})");
  relay.send_close(second);
  relay.send_text(first, R"({"type":"keepalive"})");
  ASSERT_TRUE(app->wait_for("console://keepalive"));
  relay.send_close(first);
  ASSERT_TRUE(app->wait_for("console://closed"));
  std::this_thread::sleep_for(200ms);
  const auto names = app->names();
  EXPECT_EQ(names,
            (std::vector<std::string>{"console://waiting", "console://error", "console://waiting", "console://error",
                                      "session://ended", "console://keepalive", "console://closed"}));
}

TEST_F(ConsoleSession, GarbageTruncatedAndFloodedFramesNeverStopTheSession) {
  const int c = connect("999");
  ASSERT_TRUE(app->wait_for("console://error"));
  const std::string good = h264_packet("s", 64, 32, false, "\x00\x00\x00\x01"s);
  int valid = 0;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 5) {
      case 0:
        relay.send_binary(c, good);
        ++valid;
        break;
      case 1:
        relay.send_binary(c, good.substr(0, static_cast<std::size_t>(i) % 16));
        break;
      case 2:
        relay.send_binary(c, "VNFR\x02\xFF" + std::string(200, '\xFF'));
        break;
      case 3:
        relay.send_binary(c, std::string(static_cast<std::size_t>(i % 37), static_cast<char>(i)));
        break;
      case 4:
        relay.send_text(c, std::string(static_cast<std::size_t>(i % 41), '['));
        break;
    }
  }
  // One large packet: 4 MiB of payload.
  relay.send_binary(c, h264_packet("", 3840, 2160, true, std::string(4 << 20, '\x5A')));
  relay.send_close(c);
  ASSERT_TRUE(app->wait_for("console://closed", 1, 20s));
  auto events = app->events();
  const auto frames = std::count_if(events.begin(), events.end(), [](auto& e) { return e.name == "console://frame"; });
  EXPECT_EQ(frames, valid + 1);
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
  auto send_frame = [&](std::uint32_t n, bool is_idr) {
    agent.send(OutgoingMessage::binary(h264_packet(id, 16 + 2 * n, 16, is_idr, is_idr ? idr : p_slice)));
  };
  // A keepalive behind the frames: once the relay has sent it, it sends a relay error, which no
  // backlog holds back; once the page sees that, every frame before it was handled.
  int syncs = 0;
  auto sync = [&] {
    agent.send_text(keepalive_message(id));
    ++syncs;
    ASSERT_TRUE(relay.wait_until([&](const std::vector<Relay::Record>& log) {
      return std::count_if(log.begin(), log.end(), [&](const Relay::Record& r) {
               return r.connection == c && r.direction == Relay::Direction::Out && testing::type_of(r) == "keepalive";
             }) >= syncs;
    }));
    relay.send_text(c, R"({"type":"error","reason":"sync"})");
    ASSERT_TRUE(app->wait_for("console://error", syncs, 10s));
  };
  auto frame_widths = [&] {
    std::vector<std::uint32_t> widths;
    for (const auto& e : app->events())
      if (e.name == "console://frame") widths.push_back(e.payload.at("width").get<std::uint32_t>());
    return widths;
  };

  app->hold_counted(true);
  send_frame(0, true);
  for (std::uint32_t n = 1; n < 400; ++n) send_frame(n, false);
  sync();
  std::vector<std::uint32_t> first_group;
  for (std::uint32_t n = 0; n < kFrameBacklogLimit; ++n) first_group.push_back(16 + 2 * n);
  EXPECT_EQ(frame_widths(), first_group);
  EXPECT_EQ(app->held_count(), kFrameBacklogLimit);

  // The page catches up: the rest of the group stays dropped; the next IDR starts again.
  app->hold_counted(false);
  EXPECT_EQ(app->release_counted(), kFrameBacklogLimit);
  for (std::uint32_t n = 400; n < 405; ++n) send_frame(n, false);
  send_frame(405, true);
  send_frame(406, false);
  sync();
  auto expected = first_group;
  expected.push_back(16 + 2 * 405);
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
    const std::size_t before = count(flood.event);
    std::size_t errors = count("console://error");
    // Messages to one connection leave the relay in order: once the page sees the error behind
    // them, every message of the flood was handled.
    auto sync = [&] {
      relay.send_text(c, R"({"type":"error","reason":"sync"})");
      ASSERT_TRUE(app->wait_for("console://error", ++errors, 10s)) << flood.event;
    };

    app->hold_counted(true);
    for (int i = 0; i < 500; ++i) relay.send_text(c, flood.message);
    sync();
    EXPECT_EQ(count(flood.event) - before, kFrameBacklogLimit) << flood.event;
    EXPECT_EQ(app->held_count(), kFrameBacklogLimit) << flood.event;

    app->hold_counted(false);
    EXPECT_EQ(app->release_counted(), kFrameBacklogLimit);
    for (int i = 0; i < 3; ++i) relay.send_text(c, flood.message);
    sync();
    EXPECT_EQ(count(flood.event) - before, kFrameBacklogLimit + 3) << flood.event;
    relay.drop(c);
    ASSERT_TRUE(app->wait_for("console://closed", std::size_t(++round)));
  }
}

}  // namespace
}  // namespace varnolt
