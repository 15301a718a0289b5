/*
 * Runs the agent loop against an in-process TestRelay and checks both what crosses the wire and
 * what the page is told. The areas covered are the hello and welcome exchange with token storage,
 * reconnects, pings, access requests by password or by user consent, the password delays, the
 * rules for injecting input, session end, heartbeat pace, hostile relay input and start_agent. The
 * fixture hands the loop its own layers: keepalive_capture in place of screen capture, and a
 * FakeInjector that records each injection. The App records emitted events. Tests act through the
 * relay, then wait on its log or on the app's events. sync() sends a passwordless request and
 * waits for it to be announced, which tells a test that every earlier message has been handled.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/access_password.h"
#include "core/local_address.h"
#include "core/password_throttle.h"
#include "core/user_files.h"
#include "platform/host_name.h"
#include "relay/test_relay.h"
#include "session/agent/agent_supervisor.h"
#include "session/commands/session_commands.h"
#include "session/input/input_injection.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/fakes/recording_synthesizer.h"
#include "support/fakes/screenless_desktop.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::RecordedEvent;
using testing::RecordingSynthesizer;
using testing::SynthesizerOps;
using testing::TestRelay;
using Kind = TestRelay::Kind;
using Direction = TestRelay::Direction;
using Role = TestRelay::Role;
using Clock = std::chrono::steady_clock;

// Records the ordered payloads as their JSON text as well.
class App : public testing::RecordingAppHandle {
 public:
  // Keeps the dumped text before forwarding. A plain json object keeps its keys sorted, so only
  // this text shows the member order the page receives.
  void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      ordered_.push_back(payload.dump());
    }
    emit(event, json(payload));
  }
  std::vector<std::string> ordered() const {
    std::lock_guard lock(mutex_);
    return ordered_;
  }

 private:
  // Declared mutable so the const ordered() can lock it; the loop emits from another thread while
  // tests read.
  mutable std::mutex mutex_;
  std::vector<std::string> ordered_;
};

// The arguments of one call to the inject layer, compared field by field in the input-rule tests.
struct Injection {
  json message;
  std::uint32_t frame_width, frame_height, screen_width, screen_height;
  Point screen_origin;
};

// A stand-in for the injection layer that records each call, and may take its time.
struct FakeInjector {
  std::mutex mutex;
  std::vector<Injection> calls;
  // When set, each injection blocks its caller for this long. busy is true for that whole time, so
  // a test can see that a handler was still running when something else happened.
  std::chrono::milliseconds delay{0};
  std::atomic<bool> busy = false;

  // Copies under the lock, so a test can inspect the calls while the loop may still be appending.
  std::vector<Injection> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A stand-in for the capture loop: while a session is shared it queues a "keepalive" for it.
void keepalive_capture(CaptureLoopInputs in) {
  // Every 100 ms while running is set, queues one keepalive for the active session, but only while
  // sharing is on and a session id is set. Tests read these keepalives as proof that a session is
  // being streamed, and under which id.
  while (in.running->load()) {
    auto id = in.active_session->get();
    if (in.sharing->get() && id) in.queue.send(OutgoingMessage::text(keepalive_message(*id)));
    std::this_thread::sleep_for(100ms);
  }
}

// The hello is expected to carry the system host name, or "VARNOLT-HOST" when there is none.
std::string expected_host_name() {
  auto name = system_host_name();
  return name ? *name : "VARNOLT-HOST";
}

// Filters the log by connection and direction, keeping the log's order, which the tests rely on
// when they index records.
std::vector<TestRelay::Record> records_of(const std::vector<TestRelay::Record>& log, int connection, Direction d) {
  std::vector<TestRelay::Record> out;
  for (const auto& r : log)
    if (r.connection == connection && r.direction == d) out.push_back(r);
  return out;
}

class AgentOnRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    relay.start();
    // The added "//" checks that the loop strips trailing slashes; the first opened record must
    // still show the path "/ws/agent".
    state.ws_base = relay.url() + "//";  // trailing "/" are dropped from the base
  }
  // The relay is stopped first so the loop loses its connection. Every counted capture thread must
  // then end within 10 s, and only after that is the app stopped.
  void TearDown() override {
    relay.stop();
    EXPECT_TRUE(captures->wait_until_none(10s)) << "a capture thread still runs";
    app->stop();
  }

  // The capture threads are counted by captures, so TearDown can wait for them. The injection
  // records its arguments only after the configured delay, and it ignores the admission check
  // passed as the last argument.
  AgentLayers layers() {
    AgentLayers l;
    l.capture = captures->counted(keepalive_capture);
    l.inject = [inj = injector](const json& m, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw, std::uint32_t sh,
                                Point origin, const std::function<bool()>&) {
      // busy is raised before the sleep and cleared only after the call is recorded. While it is
      // true, the injection has not yet been recorded.
      inj->busy = true;
      std::this_thread::sleep_for(inj->delay);
      {
        std::lock_guard lock(inj->mutex);
        inj->calls.push_back({m, fw, fh, sw, sh, origin});
      }
      inj->busy = false;
    };
    return l;
  }
  // The loop runs on the app's runtime, and any exception it ends with is discarded.
  void start_loop() {
    asio::co_spawn(app->runtime(), agent_loop(app, state.ws_base, AgentCells::of(state), layers()),
                   [](std::exception_ptr) {});
  }

  // Starts the loop and waits for its first connection and the "welcome" handled there.
  int connect_agent() {
    start_loop();
    // If no agent connects, the failure is recorded and 0 is returned, so later steps fail instead
    // of using a stale id.
    auto id = relay.wait_for_connection(Role::Agent);
    EXPECT_TRUE(id);
    EXPECT_TRUE(app->wait_for("agent://welcome"));
    return id.value_or(0);
  }
  std::vector<std::string> texts_in(int connection) {
    return testing::texts_of(relay.log(), connection, Direction::In);
  }
  // The texts of that type that the agent sent on the connection, waiting until there are n.
  std::vector<json> wait_sent(int connection, const std::string& type, std::size_t n = 1,
                              std::chrono::milliseconds timeout = 5s) {
    std::vector<json> out;
    // The predicate rebuilds out from the whole log on every call. When it succeeds, out holds all
    // n or more matches; on timeout it holds fewer, and the caller's size check fails.
    relay.wait_until(
        [&](const auto& log) {
          out.clear();
          for (const auto& r : records_of(log, connection, Direction::In))
            if (r.kind == Kind::Text && testing::type_of(r) == type) out.push_back(json::parse(r.data));
          return out.size() >= n;
        },
        timeout);
    return out;
  }
  // Returns the nth (counting from 1) recorded event of that name, after waiting for it to exist.
  std::optional<RecordedEvent> wait_event(const std::string& name, std::size_t nth = 1) {
    if (!app->wait_for(name, nth)) return std::nullopt;
    std::size_t seen = 0;
    for (const auto& e : app->events())
      if (e.name == name && ++seen == nth) return e;
    return std::nullopt;
  }
  // Sends a request without a password and waits until it is announced: every message sent
  // before it has been handled by then.
  void sync(int connection, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // A process-wide counter gives every call a new id, so a later sync cannot be satisfied by an
    // earlier announcement. The sync request also replaces any request parked for the user, which
    // gets that parked request refused.
    static int n = 0;
    const std::string id = "sync-" + std::to_string(++n);
    relay.send_text(connection, json{{"type", "session_request"}, {"session_id", id}}.dump());
    ASSERT_TRUE(app->wait_until(
        [&](const auto& events) {
          for (const auto& e : events)
            if (e.name == "agent://request" && e.payload["sessionId"] == id) return true;
          return false;
        },
        timeout));
  }
  // The access password's delays run on a clock that only at() moves, from 0.
  void throttle_on_test_clock() {
    // The throttle's clock reads the shared tick count, so time stands still until the test calls
    // at().
    state.password_throttle = std::make_shared<PasswordThrottle>(
        [now = test_now] { return Clock::time_point(Clock::duration(now->load())); });
  }
  // Sets an absolute time counted from 0, not a step forward: at(1s) followed by at(2500ms) moves
  // the clock by 1.5 s.
  void at(Clock::duration t) { test_now->store(t.count()); }
  // The text of the nth "agent://status", waiting for it.
  std::string status(std::size_t nth) {
    auto e = wait_event("agent://status", nth);
    return e ? e->payload.get<std::string>() : std::string("(none)");
  }
  // The session and view-only flag are set before sharing turns on, so the session is in place
  // once sharing is seen.
  void share(const std::string& id, bool view_only) {
    state.shared_session->set(id);
    state.shared_view_only->set(view_only);
    state.sharing->set(true);
  }

  testing::ScopedUserDirs dirs;
  TestRelay relay;
  std::shared_ptr<App> app = std::make_shared<App>();
  std::shared_ptr<testing::CaptureThreads> captures = std::make_shared<testing::CaptureThreads>();
  std::shared_ptr<FakeInjector> injector = std::make_shared<FakeInjector>();
  // Holds Clock::rep ticks and is shared with the throttle's clock lambda.
  std::shared_ptr<std::atomic<Clock::rep>> test_now = std::make_shared<std::atomic<Clock::rep>>(0);
  AppState state;
};

// Covers the first connection's records in order, the storage of the token, and a reconnect that
// presents that token.
TEST_F(AgentOnRelay, HelloWelcomeAndReconnectWithTheToken) {
  const int first = connect_agent();
  const auto log = relay.log();
  const auto in = records_of(log, first, Direction::In);
  // On a new connection the agent sends, in order, the open, the hello, an empty ping and a
  // heartbeat text.
  ASSERT_GE(in.size(), 4u);
  EXPECT_EQ(in[0].kind, Kind::Opened);
  EXPECT_EQ(in[0].data, "/ws/agent");
  // Keys are listed alphabetically because json dumps sorted keys. The token is null because
  // nothing is stored yet.
  const json first_hello = {{"agent_version", "0.2.0"},
                            {"hostname", expected_host_name()},
                            {"lan_ip", local_ip_address()},
                            {"os", "linux"},
                            {"os_family", "linux"},
                            {"token", nullptr},
                            {"type", "hello"}};
  EXPECT_EQ(in[1].data, first_hello.dump());
  EXPECT_EQ(in[2].kind, Kind::Ping);
  EXPECT_EQ(in[2].data, "");
  EXPECT_EQ(in[3].data, R"({"type":"heartbeat"})");

  // The relay's "welcome": the token is stored and kept; the page gets the record in its order.
  const auto welcome = json::parse(testing::texts_of(log, first, Direction::Out).at(0));
  // The token and number the relay chose in its welcome, which the agent must keep in memory and
  // on disk.
  const std::string token = welcome["token"];
  const std::string number = welcome["varnolt_id"];
  EXPECT_EQ(state.device_token->get(), token);
  EXPECT_EQ(read_device_token(), token);
  // The relay derives deviceId as "dev-" plus the number. The ordered text proves the page gets
  // deviceId, varnoltId, hostname in that order.
  EXPECT_EQ(app->ordered().at(0), R"({"deviceId":"dev-)" + number + R"(","varnoltId":")" + number + R"(","hostname":)" +
                                      json(expected_host_name()).dump() + "}");

  const auto first_sender = state.agent_sender->get();
  ASSERT_TRUE(first_sender);
  relay.drop(first);
  auto closed = relay.wait_for([&](const auto& r) { return r.connection == first && r.kind == Kind::Closed; });
  ASSERT_TRUE(closed);
  auto status = wait_event("agent://status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "Conexão encerrada. Reconectando...");

  auto second = relay.wait_for_connection(Role::Agent, first, 5s);
  ASSERT_TRUE(second);
  const auto opened = relay.wait_for([&](const auto& r) { return r.connection == *second && r.kind == Kind::Opened; });
  // The pause between the close and the next open must be about two seconds, allowing 1950 to 2600
  // ms.
  const auto waited = opened->at - closed->at;
  EXPECT_GE(waited, 1950ms);
  EXPECT_LE(waited, 2600ms);
  auto hello = wait_sent(*second, "hello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["token"], token);
  ASSERT_TRUE(app->wait_for("agent://welcome", 2));
  // Each connection has its own sender. The old one must report that its receiver is gone, so
  // nothing queued on it is delivered after the reconnect.
  EXPECT_FALSE(state.agent_sender->get()->same_queue(*first_sender)) << "the new connection's sender replaces the old";
  EXPECT_TRUE(first_sender->receiver_gone());
}

TEST_F(AgentOnRelay, WelcomeMembersOfOtherTypesAreDefaults) {
  const int id = connect_agent();
  const auto token = state.device_token->get();
  // A numeric token, an array device_id and a null hostname all fall back to defaults. The stored
  // token is left unchanged in memory and on disk.
  relay.send_text(id, R"({"type":"welcome","token":5,"device_id":["x"],"hostname":null})");
  ASSERT_TRUE(app->wait_for("agent://welcome", 2));
  EXPECT_EQ(app->ordered().at(1), R"({"deviceId":"","varnoltId":"","hostname":""})");
  EXPECT_EQ(state.device_token->get(), token);
  EXPECT_EQ(read_device_token(), token);
  // An empty string is still a string, so it replaces the token.
  relay.send_text(id, R"({"type":"welcome","token":""})");
  ASSERT_TRUE(app->wait_for("agent://welcome", 3));
  EXPECT_EQ(state.device_token->get(), "") << "an empty text is a token";
}

// A token that cannot be stored (no place for the key or for the file) gives the device a new
// number at the next start: the page's status line says so, after the welcome that clears it.
TEST_F(AgentOnRelay, TokenThatCannotBeStoredIsSaidInThePageStatus) {
  // Regular files placed where the data and config folders belong leave no place to store the
  // token.
  testing::write_file(dirs.data_home(), "taken");
  testing::write_file(dirs.config_home(), "taken");
  const int id = connect_agent();
  auto status = wait_event("agent://status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, kDeviceTokenNotStored);
  const auto events = app->events();
  const auto named = [&](const char* name) {
    return std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.name == name; });
  };
  // The iterators compare positions: the welcome event must come before the status that reports
  // the failure.
  EXPECT_LT(named("agent://welcome"), named("agent://status"));
  const auto welcome = json::parse(testing::texts_of(relay.log(), id, Direction::Out).at(0));
  EXPECT_EQ(state.device_token->get(), welcome["token"].get<std::string>()) << "the token is kept in memory";
}

// A welcome with the token that the file holds writes nothing, so a folder that cannot be written
// gives no warning (and the file keeps its inode: root could write there all the same). A welcome
// with another token replaces the file.
TEST_F(AgentOnRelay, OnlyAChangedTokenIsWrittenAgain) {
  namespace fs = std::filesystem;
  const int id = connect_agent();
  const std::optional<std::string> token = state.device_token->get();
  ASSERT_TRUE(token);
  const fs::path folder = dirs.varnolt_folder();
  const fs::path file = folder / "device.token";
  // Returns 0 when stat fails, so 0 marks a missing file.
  const auto inode = [&] {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t first = inode();
  ASSERT_NE(first, ino_t{0});
  const auto welcome = [&](const std::string& t, std::size_t nth) {
    relay.send_text(id, json{{"type", "welcome"}, {"token", t}, {"varnolt_id", "123456789"}}.dump());
    ASSERT_TRUE(app->wait_for("agent://welcome", nth));
  };

  // With a read-only file in a folder that cannot be written, any rewrite would fail and emit
  // kDeviceTokenNotStored.
  fs::permissions(file, fs::perms::owner_read);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
  welcome(*token, 2);
  sync(id);  // the status that would follow the welcome has come by now
  // Permissions are restored before any check, so a failed check does not leave the folder
  // unwritable afterwards.
  fs::permissions(folder, fs::perms::owner_all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(inode(), first) << "the same token was written again";
  for (const auto& e : app->events()) EXPECT_NE(e.payload, json(kDeviceTokenNotStored)) << e.name;

  // A different token must reach both the file and memory.
  welcome("token-novo", 3);
  EXPECT_EQ(read_device_token(), "token-novo");
  EXPECT_EQ(state.device_token->get(), "token-novo");
}

TEST_F(AgentOnRelay, RelayPingIsAnsweredWithPongsOfTheSamePayload) {
  const int id = connect_agent();
  relay.send_ping(id, "p-42");
  // A single ping must produce two pongs with its payload.
  ASSERT_TRUE(relay.wait_until([&](const auto& log) {
    int pongs = 0;
    for (const auto& r : records_of(log, id, Direction::In)) pongs += r.kind == Kind::Pong && r.data == "p-42";
    return pongs == 2;  // the library's own and the queued one
  }));
}

// One row of the password table: what is stored, what the request carries, which event and payload
// follow, and which answer goes on the wire.
struct PasswordCase {
  const char* name;
  const char* stored;            // access password set on this device, or none
  std::optional<json> password;  // the request's member, or absent
  const char* event;
  json payload;                  // null: the request object
  std::optional<bool> accepted;  // the "auth_response", or none sent
};

class AgentPasswordRequests : public AgentOnRelay, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(AgentPasswordRequests, AnswerByPasswordOrAskTheUser) {
  const auto& c = GetParam();
  if (c.stored) {
    ASSERT_TRUE(store_access_password(c.stored).ok());
  }
  const int id = connect_agent();
  json request = {{"type", "session_request"}, {"session_id", "s-1"}, {"technician", "Ana"}, {"view_only", true}};
  if (c.password) request["password"] = *c.password;
  // A request is already waiting for the user, so the test can tell whether the new request
  // replaces it or leaves it alone.
  state.pending_request->set(PendingRequest{"older", false, ""});
  relay.send_text(id, request.dump());

  auto event = wait_event(c.event);
  ASSERT_TRUE(event);
  const json request_payload = {{"sessionId", "s-1"}, {"technician", "Ana"}, {"viewOnly", true}};
  EXPECT_EQ(event->payload, c.payload.is_null() ? request_payload : c.payload);
  // The session is shared only on an accepted answer. When no answer is expected, the request must
  // have been parked for the user instead.
  const bool shared = c.accepted == true;
  const bool asked = !c.accepted.has_value();
  EXPECT_EQ(state.pending_request->get(),
            (asked ? PendingRequest{"s-1", true, "Ana"} : PendingRequest{"older", false, ""}))
      << "the password path leaves the waiting request";
  // The password path answers the request itself. The other branch expects a refusal of "older",
  // the request it replaced, and nothing yet for "s-1".
  if (c.accepted) {
    auto answers = wait_sent(id, "auth_response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].dump(), auth_response_message(*c.accepted, "s-1"));
  } else {
    // The request replaced the one that waited: only that one hears, and at once.
    auto answers = wait_sent(id, "auth_response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].dump(), auth_response_message(false, "older"));
  }
  // The request set view_only, so the view-only flag matches whether the session was shared.
  EXPECT_EQ(state.sharing->get(), shared);
  EXPECT_EQ(state.shared_session->get(), shared ? std::optional<std::string>("s-1") : std::nullopt);
  EXPECT_EQ(state.shared_view_only->get(), shared);
  if (shared) {
    // An input for the shared session is sent and must not be injected, because the session is
    // view-only.
    relay.send_text(id, R"({"type":"input","session_id":"s-1","kind":"key","key":"a","action":"down"})");
    sync(id);
    EXPECT_TRUE(injector->snapshot().empty()) << "the session was requested view-only";
  }
}

// A missing password, an empty password and a non-text password all take the consent path. A
// password offered when none is stored is refused with its own status.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentPasswordRequests,
    ::testing::Values(PasswordCase{"RightPassword", "1234", json("1234"), "agent://sharing", nullptr, true},
                      PasswordCase{"WrongPassword", "1234", json("9999"), "agent://status",
                                   "Alguém tentou conectar com senha inválida.", false},
                      PasswordCase{"PasswordButNoneStored", nullptr, json("1234"), "agent://status",
                                   "Conexão com senha recusada: cadastre uma senha neste dispositivo.", false},
                      PasswordCase{"NoPassword", "1234", std::nullopt, "agent://request", nullptr, std::nullopt},
                      PasswordCase{"EmptyPassword", "1234", json(""), "agent://request", nullptr, std::nullopt},
                      PasswordCase{"PasswordNotAText", "1234", json(1234), "agent://request", nullptr, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentOnRelay, RequestWithoutPasswordIsParkedForTheUser) {
  const int id = connect_agent();
  // "yes" is not a boolean, so viewOnly becomes false, and the missing technician becomes
  // "Técnico". In the next request the empty technician is kept as "".
  relay.send_text(id, R"({"type":"session_request","session_id":"a","view_only":"yes"})");
  relay.send_text(id, R"({"type":"session_request","session_id":"b","technician":"","view_only":true})");
  ASSERT_TRUE(app->wait_for("agent://request", 2));
  std::vector<json> announced;
  for (const auto& e : app->events())
    if (e.name == "agent://request") announced.push_back(e.payload);
  EXPECT_EQ(announced, (std::vector<json>{{{"sessionId", "a"}, {"technician", "Técnico"}, {"viewOnly", false}},
                                          {{"sessionId", "b"}, {"technician", ""}, {"viewOnly", true}}}));
  // The later request replaces the earlier one as the pending request, and the earlier one is
  // refused at once.
  EXPECT_EQ(state.pending_request->get(), (PendingRequest{"b", true, ""}));
  auto answers = wait_sent(id, "auth_response");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].dump(), auth_response_message(false, "a")) << "the replaced request is refused at once";
}

TEST_F(AgentOnRelay, AnAnswerNeverAppliesToANewerRequest) {
  const int id = connect_agent();
  // The checks below read state, so the command must act on the same cells as the loop.
  auto shared_state = std::make_shared<AppState>(state);
  const auto request = [](const std::string& session) {
    return json{{"type", "session_request"}, {"session_id", session}, {"technician", "Ana"}}.dump();
  };
  const auto announced = [&](const std::string& session) {
    return app->wait_until([&](const auto& events) {
      for (const auto& e : events)
        if (e.name == "agent://request" && e.payload["sessionId"] == session) return true;
      return false;
    });
  };
  const auto respond = [&](bool accepted, const std::string& session) {
    return testing::call_command(respond_request, {{"accepted", accepted}, {"sessionId", session}}, app, shared_state);
  };

  int rounds_shown_accepted = 0;
  int rounds_shown_stale = 0;
  std::vector<std::string> ids;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::string shown = "shown-" + std::to_string(round);
    const std::string newer = "newer-" + std::to_string(round);
    ids.insert(ids.end(), {shown, newer});
    relay.send_text(id, request(shown));
    ASSERT_TRUE(announced(shown));  // the modal shows this request
    // The newer request and the click on "Permitir" race: the click comes from 0 to 3 ms later.
    relay.send_text(id, request(newer));
    // The delay grows by 200 µs per round, so round 15 clicks 3 ms after the newer request is
    // sent.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
    const auto click = respond(true, shown);
    ASSERT_TRUE(announced(newer));
    // If the click reached the shown request before the newer one replaced it, the shown session
    // is shared. Otherwise the command answers with the stale text and shares nothing.
    if (click.resolved) {
      ++rounds_shown_accepted;
      EXPECT_EQ(state.shared_session->get(), shown);
    } else {
      ++rounds_shown_stale;
      EXPECT_EQ(click.value, "Este pedido de acesso não está mais aguardando resposta.");
      EXPECT_FALSE(state.sharing->get()) << "a stale answer accepts nothing";
    }
    // Whichever way the race went, the newer request is never shared by a click meant for the
    // shown one.
    EXPECT_NE(state.shared_session->get(), newer);
    // The user then sees the newer request and refuses it.
    EXPECT_TRUE(respond(false, newer).resolved);
    EXPECT_NE(state.shared_session->get(), newer);
    // Sharing is cleared between rounds, so one round's acceptance cannot show up in the next
    // round's checks.
    state.sharing->set(false);
    state.shared_session->set(std::nullopt);
  }

  // Every requester gets exactly one answer, and no newer request is ever accepted.
  ASSERT_EQ(wait_sent(id, "auth_response", ids.size()).size(), ids.size());
  // The sync and the extra 200 ms give any duplicate answer time to arrive before each id is
  // counted.
  sync(id);
  std::this_thread::sleep_for(200ms);
  std::map<std::string, std::vector<bool>> by_id;
  for (const auto& a : wait_sent(id, "auth_response", ids.size())) by_id[a["session_id"]].push_back(a["accepted"]);
  for (const auto& session : ids) {
    ASSERT_EQ(by_id[session].size(), 1u) << session;
    // Every "newer-" id must be refused; it was refused either by the user or by replacement.
    if (session.rfind("newer-", 0) == 0) {
      EXPECT_FALSE(by_id[session][0]) << session;
    }
  }
  EXPECT_EQ(rounds_shown_accepted + rounds_shown_stale, 16);
  // Only reports how the race fell; the expectations above hold either way.
  std::printf("answer before the newer request: %d rounds, after: %d rounds\n", rounds_shown_accepted,
              rounds_shown_stale);
}

// The first failure opens a 1 s delay. The failure at 1 s opens 2 s, lasting until 3 s, so 2.5 s
// is still inside it and 3 s is not.
TEST_F(AgentOnRelay, WrongPasswordsAreThrottledAndARightOneAfterTheDelayIsAccepted) {
  ASSERT_TRUE(store_access_password("1234").ok());
  throttle_on_test_clock();
  const int id = connect_agent();
  const auto ask = [&](const std::string& session, const char* password) {
    json r = {{"type", "session_request"}, {"session_id", session}};
    if (password) r["password"] = password;
    relay.send_text(id, r.dump());
  };

  ask("w1", "9999");
  EXPECT_EQ(status(1), "Alguém tentou conectar com senha inválida.");
  // A password inside the delay is refused without being checked, even when it is right.
  ask("r1", "1234");  // the right password, but inside the delay: not even checked
  EXPECT_EQ(status(2), "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há pouco.");
  // The delay touches only password requests; this one is parked and announced.
  ask("plain", nullptr);  // a request without a password still reaches the user
  auto asked = wait_event("agent://request");
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->payload["sessionId"], "plain");

  at(1s);
  ask("w2", "0000");
  EXPECT_EQ(status(3), "Alguém tentou conectar com senha inválida.");
  at(2500ms);
  ask("r2", "1234");
  EXPECT_EQ(status(4), "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há pouco.")
      << "the second failure doubled the delay";
  EXPECT_FALSE(state.sharing->get());

  at(3s);
  ask("r3", "1234");
  ASSERT_TRUE(wait_event("agent://sharing"));
  EXPECT_EQ(state.shared_session->get(), "r3");

  sync(id);
  std::vector<std::string> texts;
  for (const auto& a : wait_sent(id, "auth_response", 6, 500ms)) texts.push_back(a.dump());
  // The parked request is answered last, when the sync request replaces it.
  EXPECT_EQ(texts, (std::vector<std::string>{auth_response_message(false, "w1"), auth_response_message(false, "r1"),
                                             auth_response_message(false, "w2"), auth_response_message(false, "r2"),
                                             auth_response_message(true, "r3"), auth_response_message(false, "plain")}))
      << "every password request is answered at once; the parked one when the sync request replaced it";
}

// The failures at 0 s and 1 s run the delay to 3 s, and the right password there resets it. The
// next failure, at 3 s, waits only the first 1 s, so 3.5 s is refused and 4 s is accepted.
TEST_F(AgentOnRelay, ARightPasswordStartsTheDelaysOverFromTheFirst) {
  ASSERT_TRUE(store_access_password("1234").ok());
  throttle_on_test_clock();
  const int id = connect_agent();
  const auto ask = [&](const std::string& session, const char* password) {
    relay.send_text(id, json{{"type", "session_request"}, {"session_id", session}, {"password", password}}.dump());
  };
  const std::string wrong = "Alguém tentou conectar com senha inválida.";

  ask("w1", "9999");
  EXPECT_EQ(status(1), wrong);
  at(1s);
  ask("w2", "0000");
  EXPECT_EQ(status(2), wrong);
  at(3s);  // the end of the doubled delay
  ask("r1", "1234");
  ASSERT_TRUE(wait_event("agent://sharing"));
  relay.send_text(id, R"({"type":"session_ended"})");
  ASSERT_TRUE(wait_event("agent://ended"));

  ask("w3", "9999");
  EXPECT_EQ(status(3), wrong);
  at(3500ms);
  ask("r2", "1234");
  EXPECT_EQ(status(4), "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há pouco.")
      << "one failure after a success waits the first delay, not a third doubling";
  at(4s);
  ask("r3", "1234");
  auto shared = wait_event("agent://sharing", 2);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->payload["sessionId"], "r3");
}

TEST_F(AgentOnRelay, TheDelayOutlivesTheConnectionItStartedOn) {
  ASSERT_TRUE(store_access_password("1234").ok());
  throttle_on_test_clock();
  const int first = connect_agent();
  const auto ask = [&](int connection, const std::string& session) {
    relay.send_text(connection,
                    json{{"type", "session_request"}, {"session_id", session}, {"password", "1234"}}.dump());
  };
  // This failure at time 0 opens a 1 s delay on the shared throttle, which must not reset when the
  // connection is lost.
  relay.send_text(first, R"({"type":"session_request","session_id":"w1","password":"9999"})");
  ASSERT_TRUE(wait_event("agent://status"));
  relay.drop(first);
  auto second = relay.wait_for_connection(Role::Agent, first, 5s);
  ASSERT_TRUE(second);
  ASSERT_TRUE(app->wait_for("agent://welcome", 2));

  ask(*second, "r1");
  auto answers = wait_sent(*second, "auth_response");
  ASSERT_EQ(answers.size(), 1u);
  // The new connection inherits the delay, so a right password is still refused without being
  // checked.
  EXPECT_EQ(answers[0].dump(), auth_response_message(false, "r1")) << "a new connection does not reset the delay";
  at(1s);
  ask(*second, "r2");
  answers = wait_sent(*second, "auth_response", 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].dump(), auth_response_message(true, "r2")) << "the delay that it waited has passed";
}

struct InputRuleCase {
  const char* name;
  bool sharing;
  std::optional<std::string> session;
  bool view_only;
  bool injected;
  // Defaults to the matching id; the other cases swap in another id, an array, or no member at
  // all.
  const char* input_session = R"("session_id":"s",)";  // the input's own member
};

class AgentInputRule : public AgentOnRelay, public ::testing::WithParamInterface<InputRuleCase> {};

TEST_P(AgentInputRule, InjectsOnlyIntoASharedSessionThatIsNotViewOnly) {
  const auto& c = GetParam();
  const int id = connect_agent();
  state.shared_session->set(c.session);
  state.shared_view_only->set(c.view_only);
  state.sharing->set(c.sharing);
  // The injection must receive these frame and origin values unchanged. The screen size it
  // receives must be 1920 x 1080.
  state.frame_size->set({1280, 720});
  state.screen_origin->set({1920, -40});
  const std::string input =
      std::string(R"({"type":"input",)") + c.input_session + R"("kind":"mouse","action":"move","x":10.5,"y":20.0})";
  relay.send_text(id, input);
  sync(id);
  const auto calls = injector->snapshot();
  if (!c.injected) {
    EXPECT_TRUE(calls.empty());
    return;
  }
  ASSERT_EQ(calls.size(), 1u);
  // The message reaches the injector unchanged, fractional coordinates included.
  EXPECT_EQ(calls[0].message, json::parse(input));
  EXPECT_EQ((std::vector<std::uint32_t>{calls[0].frame_width, calls[0].frame_height, calls[0].screen_width,
                                        calls[0].screen_height}),
            (std::vector<std::uint32_t>{1280, 720, 1920, 1080}));
  EXPECT_EQ(calls[0].screen_origin, (Point{1920, -40}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AgentInputRule,
    ::testing::Values(InputRuleCase{"Shared", true, "s", false, true},
                      InputRuleCase{"NotSharing", false, "s", false, false},
                      InputRuleCase{"NoSession", true, std::nullopt, false, false},
                      InputRuleCase{"ViewOnly", true, "s", true, false},
                      InputRuleCase{"OfAnotherSession", true, "s", false, false, R"("session_id":"other",)"},
                      InputRuleCase{"WithoutSessionId", true, "s", false, false, ""},
                      InputRuleCase{"SessionIdNotAText", true, "s", false, false, R"("session_id":["s"],)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentOnRelay, SessionEndedStopsSharingAndKeepsThePendingRequest) {
  const int id = connect_agent();
  share("s-9", true);
  state.pending_request->set(PendingRequest{"waiting", false, ""});
  relay.send_text(id, R"({"type":"session_ended"})");
  auto ended = wait_event("agent://ended");
  ASSERT_TRUE(ended);
  // Without a reason, the text falls back to "Sessão encerrada.". The event carries the session
  // that was shared when it ended.
  EXPECT_EQ(ended->payload, (json{{"reason", "Sessão encerrada."}, {"sessionId", "s-9"}}));
  EXPECT_FALSE(state.sharing->get());
  EXPECT_EQ(state.shared_session->get(), std::nullopt);
  EXPECT_FALSE(state.shared_view_only->get());
  // Ending a session leaves the request waiting for the user untouched.
  EXPECT_EQ(state.pending_request->get(), (PendingRequest{"waiting", false, ""}));
  share("s-10", false);
  // An empty reason is kept as "" rather than replaced by the default.
  relay.send_text(id, R"({"type":"session_ended","reason":""})");
  ended = wait_event("agent://ended", 2);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->payload, (json{{"reason", ""}, {"sessionId", "s-10"}}));
}

// A session id that no frame packet can carry is refused on the wire at once, by consent and
// by password; nothing is streamed for it. 255 bytes are the most a packet carries.
TEST_F(AgentOnRelay, ARequestUnderAnIdNoFrameCanCarryIsRefusedAndNothingIsStreamed) {
  ASSERT_TRUE(store_access_password("1234").ok());
  const int id = connect_agent();
  // The empty id and ids over 255 bytes are each sent twice, once waiting for consent and once
  // with the right password, and all four kinds of request are refused.
  const std::vector<std::string> refused = {"", std::string(256, 'x'), std::string(300, 'x')};
  std::vector<std::string> expected;
  for (const auto& session : refused) {
    relay.send_text(id, json{{"type", "session_request"}, {"session_id", session}}.dump());
    relay.send_text(id, json{{"type", "session_request"}, {"session_id", session}, {"password", "1234"}}.dump());
    expected.insert(expected.end(), 2, auth_response_message(false, session));
  }
  const std::string longest(255, 'x');
  relay.send_text(id, json{{"type", "session_request"}, {"session_id", longest}, {"password", "1234"}}.dump());
  expected.push_back(auth_response_message(true, longest));

  std::vector<std::string> answers;
  for (const auto& a : wait_sent(id, "auth_response", expected.size())) answers.push_back(a.dump());
  EXPECT_EQ(answers, expected);
  const auto streamed = wait_sent(id, "keepalive");
  ASSERT_FALSE(streamed.empty());
  // Every keepalive carries the 255-byte id, the only one accepted.
  for (const auto& k : streamed) EXPECT_EQ(k["session_id"], longest) << "only the id a packet carries is streamed";
  EXPECT_TRUE(wait_event("agent://sharing"));
  // Only the welcome and the one accepted share reached the page.
  EXPECT_EQ(app->names(), (std::vector<std::string>{"agent://welcome", "agent://sharing"}))
      << "the refused ids were never shown";
}

TEST_F(AgentOnRelay, SharedSessionStreamsAgainAfterAReconnect) {
  ASSERT_TRUE(store_access_password("1234").ok());
  const int first = connect_agent();
  relay.send_text(first, R"({"type":"session_request","session_id":"s-7","password":"1234"})");
  auto before = wait_sent(first, "keepalive");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before[0]["session_id"], "s-7");

  relay.drop(first);
  auto second = relay.wait_for_connection(Role::Agent, first, 5s);
  ASSERT_TRUE(second);
  // The share survives the reconnect, and keepalives for it resume on the new connection.
  auto after = wait_sent(*second, "keepalive");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0]["session_id"], "s-7");
  EXPECT_TRUE(state.sharing->get());
}

TEST_F(AgentOnRelay, HeartbeatsKeepTheirPaceWhileAHandlerIsSlow) {
  // A 6 s injection keeps its handler busy past the second heartbeat.
  injector->delay = 6s;
  const int id = connect_agent();
  share("s", false);
  relay.send_text(id, R"({"type":"input","session_id":"s","kind":"key","key":"a","action":"down"})");
  ASSERT_TRUE(relay.wait_until(
      [&](const auto& log) {
        int heartbeats = 0;
        for (const auto& r : records_of(log, id, Direction::In)) heartbeats += testing::type_of(r) == "heartbeat";
        return heartbeats == 2;
      },
      7s));
  // busy being true when the second heartbeat arrives means the heartbeat did not wait for the
  // handler.
  EXPECT_TRUE(injector->busy) << "the second heartbeat went out while the handler was still busy";
  std::vector<TestRelay::Record> pings;
  const auto in = records_of(relay.log(), id, Direction::In);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].kind != Kind::Ping) continue;
    pings.push_back(in[i]);
    ASSERT_LT(i + 1, in.size());
    // Each ping is followed directly by a heartbeat text.
    EXPECT_EQ(in[i + 1].data, R"({"type":"heartbeat"})");
  }
  ASSERT_EQ(pings.size(), 2u);
  // The heartbeats must be 5 s apart, within 4.9 to 5.3 s.
  EXPECT_GE(pings[1].at - pings[0].at, 4900ms);
  EXPECT_LE(pings[1].at - pings[0].at, 5300ms);
  // The slow injection still completes, about 6 s after it began.
  EXPECT_TRUE(app->wait_until([&](const auto&) { return injector->snapshot().size() == 1; }, 4s));
}

TEST_F(AgentOnRelay, AnythingTheRelaySendsLeavesTheAgentRunning) {
  const int id = connect_agent();
  const auto token = state.device_token->get();
  const std::vector<std::string> garbage = {
      "not json",
      "",
      R"({"type":5})",
      R"({"TYPE":"welcome"})",
      R"(["welcome"])",
      R"({"type":"console_only","session_id":"x"})",
      R"({"type":"session_ready","session_id":"x"})",
      R"({"type":"input","kind":7,"x":"far","y":{"deep":[1,2]}})",
      R"({"type":"session_request","session_id":"odd","technician":["x"],"view_only":"yes","password":false})",
      R"({"type":"session_request","session_id":{"a":1},"technician":"Ana"})",
      std::string(100000, '['),
      "{\"type\":\"welcome\",\"device_id\":\"" + std::string(4 << 20, 'x') + "\"}",
  };
  for (const auto& text : garbage) relay.send_text(id, text);
  // Ten bytes including NULs; the explicit length keeps the NULs that a C-string constructor would
  // stop at.
  relay.send_binary(id, std::string("\x00\x01\x02garbage", 10));
  for (int i = 0; i < 2000; ++i) relay.send_text(id, R"({"type":"unknown","n":)" + std::to_string(i) + "}");
  // The sync also proves that every message before it, including the 2000 unknown ones, has been
  // handled.
  sync(id, 30s);  // parsing the 4 MiB and deeply nested texts takes seconds under ThreadSanitizer
  EXPECT_EQ(relay.open_connections(Role::Agent), std::vector<int>{id}) << "still the first connection";
  EXPECT_EQ(state.device_token->get(), token);
  EXPECT_TRUE(injector->snapshot().empty());
  EXPECT_FALSE(state.sharing->get());
  // The request with members of other types was parked with the readers' defaults; the one
  // without a text id was refused unseen.
  std::vector<json> announced;
  for (const auto& e : app->events())
    if (e.name == "agent://request") announced.push_back(e.payload);
  // The request with mistyped members was parked with the readers' defaults and then replaced by
  // the sync request. The request whose id is an object was refused without being shown.
  ASSERT_EQ(announced.size(), 2u) << "the odd request and the sync one";
  EXPECT_EQ(announced[0], (json{{"sessionId", "odd"}, {"technician", "Técnico"}, {"viewOnly", false}}));
  std::vector<std::string> answers;
  for (const auto& a : wait_sent(id, "auth_response", 2)) answers.push_back(a.dump());
  // The answer with an empty id belongs to the object-id request. "odd" is refused when the sync
  // request replaces it.
  EXPECT_EQ(answers, (std::vector<std::string>{auth_response_message(false, ""), auth_response_message(false, "odd")}));
  // The first welcome and the 4 MiB one both reached the page.
  EXPECT_EQ(app->ordered().size(), 2u) << "the huge welcome was handled too";
}

TEST_F(AgentOnRelay, ATextFrameThatIsNotUtf8EndsOnlyThatConnection) {
  const int id = connect_agent();
  const auto token = state.device_token->get();
  share("s-3", false);
  // The bytes are invalid UTF-8 and include a NUL, so the string is built with an explicit length
  // of 4.
  relay.send_text(id, std::string("\xff\xfe\x00\x01", 4));
  auto status = wait_event("agent://status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "Conexão encerrada. Reconectando...");
  auto next = relay.wait_for_connection(Role::Agent, id, 5s);
  ASSERT_TRUE(next);
  ASSERT_TRUE(app->wait_for("agent://welcome", 2));
  // A reconnect after the bad frame keeps both the token and the share that was running.
  EXPECT_EQ(state.device_token->get(), token);
  EXPECT_EQ(state.shared_session->get(), "s-3");
  EXPECT_TRUE(state.sharing->get());
}

TEST_F(AgentOnRelay, UnreachableRelayIsReportedEveryTwoSeconds) {
  // A port bound but not listening refuses every connection, and stays ours while the test runs
  // (a freed port can be taken by a relay of a test running beside this one).
  boost::asio::io_context io;
  // Bound to an ephemeral loopback port without listening, so connections to it are refused.
  boost::asio::ip::tcp::socket refusing(io);
  refusing.open(boost::asio::ip::tcp::v4());
  refusing.bind({boost::asio::ip::address_v4::loopback(), 0});
  state.ws_base = "ws://127.0.0.1:" + std::to_string(refusing.local_endpoint().port());
  // A sender placed in the cell beforehand; it must still be there at the end.
  auto [marker, marker_rx] = make_outgoing_queue();
  state.agent_sender->set(marker);
  struct Times {
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  auto times = std::make_shared<Times>();
  // Each emitted event gets a time stamp. In this test every event is a status, so two stamps are
  // two reports.
  app->on_emit([times](const RecordedEvent&) {
    std::lock_guard lock(times->mutex);
    times->at.push_back(std::chrono::steady_clock::now());
  });
  ::testing::internal::CaptureStderr();
  start_loop();
  // The hook runs after the event is recorded: wait for its second time stamp.
  for (auto give_up = Clock::now() + 6s; Clock::now() < give_up; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(times->mutex);
    if (times->at.size() >= 2) break;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(times->mutex);
    ASSERT_GE(times->at.size(), 2u);
    // The reports must be about two seconds apart, within 1950 to 3000 ms.
    EXPECT_GE(times->at[1] - times->at[0], 1950ms);
    EXPECT_LE(times->at[1] - times->at[0], 3000ms);
  }
  std::vector<std::string> statuses;
  for (const auto& e : app->events()) statuses.push_back(e.payload);
  ASSERT_GE(statuses.size(), 2u);
  for (const auto& s : statuses) EXPECT_EQ(s.rfind("Falha ao registrar: conectar agent WS: ", 0), 0u) << s;
  // The same failure goes to stderr, with its own "agent: " prefix.
  EXPECT_EQ(err.rfind("agent: conectar agent WS: ", 0), 0u) << err;
  EXPECT_TRUE(state.agent_sender->get()->same_queue(marker)) << "a failed connect changes no cell";
}

TEST_F(AgentOnRelay, EveryStartAgentCallAnswersNullAndOnlyTheFirstStartsTheLoop) {
  auto shared_state = std::make_shared<AppState>(state);
  std::atomic<int> answered = 0;
  for (int i = 0; i < 3; ++i) {
    Invocation inv;
    inv.command = "start_agent";
    inv.app = app;
    inv.state = shared_state;
    // Counts the answers that are null; all three calls must answer null.
    inv.resolve = [&](nlohmann::ordered_json v) { answered += v.is_null(); };
    inv.reject = [](json) { ADD_FAILURE() << "start_agent never rejects"; };
    asio::co_spawn(app->runtime(), start_agent(std::move(inv), testing::screenless_desktop()),
                   [](std::exception_ptr) {});
  }
  const auto hellos = [](const std::vector<TestRelay::Record>& log) {
    int n = 0;
    for (const auto& r : log) n += r.kind == Kind::Text && testing::type_of(r) == "hello";
    return n;
  };
  // The first supervisor says hello once. During the next 1.5 s no second hello may appear, which
  // would mean a second supervisor.
  ASSERT_TRUE(relay.wait_until([&](const auto& log) { return hellos(log) == 1; }));
  EXPECT_FALSE(relay.wait_until([&](const auto& log) { return hellos(log) > 1; }, 1500ms))
      << "a second supervisor connected";
  EXPECT_EQ(relay.open_connections(Role::Agent).size(), 1u);
  EXPECT_EQ(answered, 3);
}

TEST_F(AgentOnRelay, StartAgentAnswersTheLiveShare) {
  auto shared_state = std::make_shared<AppState>(state);
  const auto start = [&] {
    std::promise<json> answer;
    Invocation inv;
    inv.command = "start_agent";
    inv.app = app;
    inv.state = shared_state;
    inv.resolve = [&](nlohmann::ordered_json v) { answer.set_value(json(v)); };
    inv.reject = [](json) { ADD_FAILURE() << "start_agent never rejects"; };
    asio::co_spawn(app->runtime(), start_agent(std::move(inv), testing::screenless_desktop()),
                   [](std::exception_ptr) {});
    // Blocks the test thread until the command, running on the app's runtime, resolves.
    return answer.get_future().get();
  };
  EXPECT_EQ(start(), nullptr) << "nothing shared";
  share("s-4", true);
  // A page that loads again gets the running share, with an empty technician because share() sets
  // none.
  EXPECT_EQ(start(), (json{{"sessionId", "s-4"}, {"technician", ""}, {"viewOnly", true}}))
      << "a page that loads again learns the share that goes on";
  state.sharing->set(false);
  EXPECT_EQ(start(), nullptr) << "a share that ended";
}

// What a way of ending the session works on.
struct SessionEnd {
  TestRelay& relay;
  int agent;
  std::shared_ptr<AppHandle> app;
  AppState& state;
};

struct HeldEndCase {
  const char* name;
  std::function<void(const SessionEnd&)> end;
};

class AgentReleasesHeldInput : public AgentOnRelay, public ::testing::WithParamInterface<HeldEndCase> {
 public:
  // Uses a real InputInjector over a RecordingSynthesizer, and exposes its release_held so the
  // loop can release held input when a session ends.
  AgentLayers injecting_layers() {
    AgentLayers l;
    l.capture = captures->counted(keepalive_capture);
    auto injector =
        std::make_shared<InputInjector>([ops = ops] { return std::make_unique<RecordingSynthesizer>(ops); });
    l.inject = [injector](const json& m, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw, std::uint32_t sh,
                          Point origin, const std::function<bool()>& admitted) {
      injector->inject(m, fw, fh, sw, sh, origin, admitted);
    };
    l.release_held = [injector] { injector->release_held(); };
    return l;
  }
  std::shared_ptr<SynthesizerOps> ops = std::make_shared<SynthesizerOps>();
};

TEST_P(AgentReleasesHeldInput, AButtonHeldWhenTheSessionEndsIsReleasedOnce) {
  asio::co_spawn(app->runtime(), agent_loop(app, state.ws_base, AgentCells::of(state), injecting_layers()),
                 [](std::exception_ptr) {});
  auto agent = relay.wait_for_connection(Role::Agent);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(app->wait_for("agent://welcome"));
  share("s-held", false);
  for (const char* input :
       {R"({"type":"input","session_id":"s-held","kind":"mouse","button":"right","action":"down","x":1,"y":1})",
        R"({"type":"input","session_id":"s-held","kind":"mouse","button":"right","action":"up","x":1,"y":1})",
        R"({"type":"input","session_id":"s-held","kind":"mouse","button":"left","action":"down","x":5,"y":5})",
        R"({"type":"input","session_id":"s-held","kind":"key","action":"down","key":"a"})"})
    relay.send_text(*agent, input);
  sync(*agent);
  // The key becomes "type a". The right button was released, but the left one is still held.
  ASSERT_EQ(ops->snapshot(), (std::vector<std::string>{"press right", "release right", "press left", "type a"}));

  // Ends the session in the way this case chooses.
  GetParam().end(SessionEnd{relay, *agent, app, state});
  const auto released = [&] {
    const auto all = ops->snapshot();
    return std::count(all.begin(), all.end(), "release left");
  };
  // Waits up to 5 s for the release, then 300 ms more, which must bring no second release.
  for (auto give_up = Clock::now() + 5s; released() == 0 && Clock::now() < give_up;) std::this_thread::sleep_for(10ms);
  // A later end (the relay's answer, a reconnect) finds nothing held any more.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ops->snapshot(),
            (std::vector<std::string>{"press right", "release right", "press left", "type a", "release left"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, AgentReleasesHeldInput,
    ::testing::Values(HeldEndCase{"RelaySessionEnded",
                                  [](const SessionEnd& e) {
                                    // The relay ends the session with its own message.
                                    e.relay.send_text(e.agent, R"({"type":"session_ended","reason":"fim"})");
                                  }},
                      HeldEndCase{"LocalEndSession",
                                  [](const SessionEnd& e) {
                                    // The user ends the session through the end_session command,
                                    // on a copy of the state.
                                    Invocation inv;
                                    inv.command = "end_session";
                                    inv.app = e.app;
                                    inv.state = std::make_shared<AppState>(e.state);
                                    inv.resolve = [](nlohmann::ordered_json) {};
                                    inv.reject = [](json) { ADD_FAILURE() << "end_session rejected"; };
                                    asio::co_spawn(e.app->runtime(), end_session(std::move(inv)),
                                                   [](std::exception_ptr) {});
                                  }},
                      HeldEndCase{"RelayGone", [](const SessionEnd& e) { e.relay.drop(e.agent); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnolt
