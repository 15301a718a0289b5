#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "core/app_state.h"
#include "relay/test_relay.h"
#include "session/agent/agent_supervisor.h"
#include "session/console/console_session.h"
#include "session/relay/relay_protocol.h"
#include "session/relay/ws_connection.h"
#include "support/fakes/recording_app_handle.h"
#include "support/scoped_user_dirs.h"
#include "support/slow_link.h"
#include "support/ws_test_client.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr RelayTimeouts kShort{400ms, 1000ms};
// Room for a busy machine on top of each deadline.
constexpr auto kSlack = 2500ms;

// A relay on 127.0.0.1 that stops answering at one point of the exchange and holds every
// connection open from then on, reading nothing more.
class StallingRelay {
 public:
  enum class Stall {
    BeforeAccept,      // listens with a full queue: the TCP connect gets no answer
    AfterAccept,       // accepts TCP and sends nothing
    MidHandshake,      // reads the opening request and sends half of the reply
    AfterFirstMessage  // completes the WebSocket handshake, reads one message, answers it, then stops
  };

  explicit StallingRelay(Stall stall) : stall_(stall), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    if (stall == Stall::BeforeAccept) {
      // The queue holds one connection that is never taken; later connects are not answered.
      acceptor_.listen(0);
      queue_filler_.connect(acceptor_.local_endpoint());
    } else {
      asio::co_spawn(io_, accept_loop(), asio::detached);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingRelay() {
    io_.stop();
    thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port()); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // When the n-th connection (from 1) was accepted; nullopt once `timeout` passes first.
  std::optional<Clock::time_point> accepted(std::size_t n, std::chrono::milliseconds timeout) {
    return nth(accepted_, n, timeout);
  }
  // When the relay began to write its one answer on the n-th connection (AfterFirstMessage):
  // the last arrival at the peer comes after it.
  std::optional<Clock::time_point> answered(std::size_t n, std::chrono::milliseconds timeout) {
    return nth(answered_, n, timeout);
  }

 private:
  std::optional<Clock::time_point> nth(const std::vector<Clock::time_point>& times, std::size_t n,
                                       std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return times.size() >= n; })) return std::nullopt;
    return times[n - 1];
  }

  void mark(std::vector<Clock::time_point>& times) {
    {
      std::lock_guard lock(mutex_);
      times.push_back(Clock::now());
    }
    changed_.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      mark(accepted_);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    switch (stall_) {
      case Stall::BeforeAccept:
        break;
      case Stall::AfterAccept:
        held_sockets_.push_back(std::move(socket));
        break;
      case Stall::MidHandshake: {
        asio::streambuf request;
        co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::use_awaitable);
        co_await asio::async_write(socket, asio::buffer(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgr")),
                                   asio::use_awaitable);
        held_sockets_.push_back(std::move(socket));
        break;
      }
      case Stall::AfterFirstMessage: {
        auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(socket));
        co_await ws->async_accept(asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        co_await ws->async_read(buffer, asio::use_awaitable);
        const std::string welcome = R"({"type":"welcome","device_id":"d-1","varnolt_id":"123456789"})";
        mark(answered_);
        co_await ws->async_write(asio::buffer(welcome), asio::use_awaitable);
        held_streams_.push_back(ws);  // no read from now on: no Pong, no Close reply
        break;
      }
    }
  }

  const Stall stall_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket queue_filler_{io_};
  std::thread thread_;
  std::vector<tcp::socket> held_sockets_;
  std::vector<std::shared_ptr<websocket::stream<tcp::socket>>> held_streams_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> accepted_;
  std::vector<Clock::time_point> answered_;
};
using Stall = StallingRelay::Stall;

// Runs the connect on a pool of its own; the time it took and its error text.
struct ConnectOutcome {
  std::chrono::milliseconds took{};
  std::string error;
};
ConnectOutcome connect_with(const std::string& url, RelayTimeouts timeouts, NameLookup lookup = {}) {
  asio::thread_pool pool(1);
  const auto start = Clock::now();
  ConnectOutcome outcome;
  try {
    asio::co_spawn(pool, connect_websocket(url, timeouts, std::move(lookup)), asio::use_future).get();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  pool.join();
  return outcome;
}

// A resolver that knows the name "relay.test" as 127.0.0.1 and answers after `delay`.
NameLookup slow_lookup(std::chrono::milliseconds delay) {
  return [delay](std::string, std::string port) -> asio::awaitable<Endpoints> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Endpoints{{asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port))}};
  };
}

struct OpeningCase {
  const char* name;
  Stall stall;
  const char* scheme;
  std::chrono::milliseconds lookup_delay;
  const char* stage;  // the error's start; PORT stands for the relay's port
};

class StalledOpening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(StalledOpening, FailsWhenTheOpenDeadlinePassesNamingTheStage) {
  const OpeningCase& c = GetParam();
  StallingRelay relay(c.stall);
  const std::string port = std::to_string(relay.port());
  std::string stage = c.stage;
  if (auto at = stage.find("PORT"); at != std::string::npos) stage.replace(at, 4, port);
  const ConnectOutcome outcome =
      connect_with(std::string(c.scheme) + "://relay.test:" + port + "/ws/agent", kShort, slow_lookup(c.lookup_delay));
  EXPECT_THAT(outcome.error, StartsWith(stage));
  EXPECT_THAT(outcome.error, HasSubstr("timeout"));
  EXPECT_GE(outcome.took, kShort.open);
  EXPECT_LE(outcome.took, kShort.open + kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StalledOpening,
    ::testing::Values(OpeningCase{"Lookup", Stall::AfterAccept, "ws", 2 * kSlack, "resolve relay.test: "},
                      OpeningCase{"TcpConnect", Stall::BeforeAccept, "ws", 0ms, "connect to relay.test:PORT: "},
                      OpeningCase{"Tls", Stall::AfterAccept, "wss", 0ms, "TLS handshake with relay.test:PORT: "},
                      OpeningCase{"WebSocketAfterAccept", Stall::AfterAccept, "ws", 0ms, "WebSocket handshake: "},
                      OpeningCase{"WebSocketMidHandshake", Stall::MidHandshake, "ws", 0ms, "WebSocket handshake: "}),
    [](const auto& info) { return std::string(info.param.name); });

// The lookup's time comes out of the same deadline as the rest: a lookup that takes most of it
// leaves the handshake only what remains.
TEST(OpenDeadline, CoversTheLookupAndTheStagesAfterItTogether) {
  StallingRelay relay(Stall::AfterAccept);
  const RelayTimeouts timeouts{3000ms, 1000ms};
  const auto lookup_delay = 2500ms;
  const ConnectOutcome outcome = connect_with("ws://relay.test:" + std::to_string(relay.port()) + "/ws/agent", timeouts,
                                              slow_lookup(lookup_delay));
  EXPECT_THAT(outcome.error, StartsWith("WebSocket handshake: "));
  EXPECT_GE(outcome.took, timeouts.open);
  // Two deadlines, one for the lookup and one after it, would take lookup_delay + open.
  EXPECT_LT(outcome.took, timeouts.open + lookup_delay / 2);
}

// The capture loop stand-in: it sends nothing and ends with its connection.
void idle_capture(CaptureLoopInputs in) {
  while (in.running->load()) std::this_thread::sleep_for(20ms);
}

class StalledAgent : public ::testing::Test {
 protected:
  void TearDown() override { app->stop(); }

  void start_agent(const std::string& url) {
    AgentLayers layers;
    layers.capture = idle_capture;
    layers.inject = [](const nlohmann::json&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Point,
                       const std::function<bool()>&) {};
    layers.relay = kShort;
    asio::co_spawn(app->runtime(), agent_loop(app, url, AgentCells::of(state), layers), [](std::exception_ptr) {});
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  AppState state;
};

TEST_F(StalledAgent, EachStalledOpeningFailsWithItsChainAndIsRetriedAfterTheWait) {
  for (const Stall stall : {Stall::AfterAccept, Stall::MidHandshake}) {
    SCOPED_TRACE(static_cast<int>(stall));
    StallingRelay relay(stall);
    ::testing::internal::CaptureStderr();
    const auto started = Clock::now();
    start_agent(relay.url());
    const auto first = relay.accepted(1, 5s);
    const auto second = relay.accepted(2, 10s);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(app->wait_for("agent://status"));
    ::testing::internal::GetCapturedStderr();
    // The open deadline, counted from before the first accept (by however long a busy machine
    // takes to connect), then the supervisor's 2 s.
    EXPECT_GE(*second - started, kShort.open + 2s);
    EXPECT_LE(*second - *first, kShort.open + 2s + kSlack);
    const auto events = app->events();
    const std::string status = events.at(0).payload.get<std::string>();
    EXPECT_THAT(status, StartsWith("Falha ao registrar: conectar agent WS: WebSocket handshake: "));
    EXPECT_THAT(status, HasSubstr("timeout"));
    app->stop();
    app = std::make_shared<testing::RecordingAppHandle>();
  }
}

TEST_F(StalledAgent, ARelayThatStopsAnsweringMidSessionIsLeftAndReconnected) {
  StallingRelay relay(Stall::AfterFirstMessage);
  start_agent(relay.url());
  ASSERT_TRUE(app->wait_for("agent://welcome"));
  const auto welcomed = relay.answered(1, 5s);
  ASSERT_TRUE(welcomed);
  // The agent's own Pings and heartbeats go out all the time; only what arrives counts.
  const auto second = relay.accepted(2, kShort.idle + 2s + kSlack);
  ASSERT_TRUE(second) << "the agent still waits on the stalled connection";
  EXPECT_GE(*second - *welcomed, kShort.idle + 2s);
  ASSERT_TRUE(app->wait_for("agent://welcome", 2)) << "the new connection registers again";
}

class StalledConsole : public ::testing::Test {
 protected:
  void TearDown() override { app->stop(); }

  ConsoleInputs inputs(const std::string& url) {
    ConsoleInputs in;
    in.app = app;
    in.ws_base = url;
    in.target = "123456789";
    in.technician = "Ana";
    in.console_sender = state.console_sender;
    in.active_session = state.shared_session;
    in.relay = kShort;
    return in;
  }

  testing::ScopedUserDirs dirs;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  AppState state;
};

TEST_F(StalledConsole, AStalledOpeningEndsTheSessionWithItsChain) {
  StallingRelay relay(Stall::MidHandshake);
  ::testing::internal::CaptureStderr();
  const auto start = Clock::now();
  spawn_console_task(app->runtime(), inputs(relay.url()));
  ASSERT_TRUE(app->wait_for("console://closed", 1, kShort.open + kSlack));
  ::testing::internal::GetCapturedStderr();
  EXPECT_GE(Clock::now() - start, kShort.open);
  const auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "console://error");
  EXPECT_THAT(events[0].payload.get<std::string>(), StartsWith("conectar console WS: WebSocket handshake: "));
}

TEST_F(StalledConsole, ARelayThatStopsAnsweringMidSessionEndsTheSession) {
  StallingRelay relay(Stall::AfterFirstMessage);
  spawn_console_task(app->runtime(), inputs(relay.url()));
  ASSERT_TRUE(app->wait_for("console://waiting"));
  const auto answered = relay.answered(1, 5s);
  ASSERT_TRUE(answered);
  // The console sends no Ping of its own: the connection's idle Ping finds the relay gone.
  ASSERT_TRUE(app->wait_for("console://closed", 1, kShort.idle + kSlack));
  EXPECT_GE(Clock::now() - *answered, kShort.idle);
}

// A link that carries a large message for three quiet deadlines, while nothing comes back
// behind the Ping that waits for it; each socket write still moves bytes well within a deadline.
constexpr RelayTimeouts kLinkTimeouts{1500ms, 1500ms};
constexpr std::size_t kLinkRate = 128 * 1024;  // bytes per second
constexpr std::size_t kLargeMessage = kLinkRate * 3 * 1500 / 1000;

using testing::SlowLink;
using testing::TestRelay;

std::optional<TestRelay::Record> wait_received(const TestRelay& relay, int connection, TestRelay::Kind kind,
                                               std::size_t size) {
  return relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.connection == connection && r.direction == TestRelay::Direction::In && r.kind == kind &&
               r.data.size() == size;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(3 * kLinkTimeouts.idle + 10s));
}

std::size_t opened(const TestRelay& relay, TestRelay::Role role) {
  std::size_t n = 0;
  for (const auto& r : relay.log()) n += r.role == role && r.kind == TestRelay::Kind::Opened;
  return n;
}

class SlowLinkAgent : public ::testing::Test {
 protected:
  void SetUp() override { relay.start(); }
  void TearDown() override { app->stop(); }

  // An agent whose capture stores one large frame at once and then nothing.
  void start_agent(const std::string& url) {
    AgentLayers layers;
    layers.capture = [stored = frame_stored](CaptureLoopInputs in) {
      in.frames.send(std::string(kLargeMessage, 'f'));
      stored->store(true);
      idle_capture(std::move(in));
    };
    layers.inject = [](const nlohmann::json&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Point,
                       const std::function<bool()>&) {};
    layers.relay = kLinkTimeouts;
    asio::co_spawn(app->runtime(), agent_loop(app, url, AgentCells::of(state), layers), [](std::exception_ptr) {});
  }

  testing::ScopedUserDirs dirs;
  TestRelay relay;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  AppState state;
  std::shared_ptr<std::atomic<bool>> frame_stored = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(SlowLinkAgent, AFrameThatTakesLongerThanTheQuietDeadlineArrivesOnTheSameConnection) {
  SlowLink link(relay.port(), {.up = kLinkRate});
  start_agent(link.url());
  const auto agent = relay.wait_for_connection(TestRelay::Role::Agent);
  ASSERT_TRUE(agent);
  const auto frame = wait_received(relay, *agent, TestRelay::Kind::Binary, kLargeMessage);
  ASSERT_TRUE(frame) << "the frame never arrived whole";
  EXPECT_EQ(frame->data, std::string(kLargeMessage, 'f'));
  EXPECT_EQ(opened(relay, TestRelay::Role::Agent), 1u) << "the agent left a connection that was moving data";
  EXPECT_FALSE(app->wait_for("agent://status", 1, 0ms));
}

// The link stops carrying in the middle of the frame. Whether or not the relay still talks, a
// write that moves nothing for the deadline ends the connection.
class StoppedLinkAgent : public SlowLinkAgent, public ::testing::WithParamInterface<bool> {};

TEST_P(StoppedLinkAgent, EndsTheConnectionOnceTheFrameStopsMoving) {
  const bool relay_talks = GetParam();
  SlowLink link(relay.port(), {.up = kLinkRate});
  start_agent(link.url());
  const auto agent = relay.wait_for_connection(TestRelay::Role::Agent);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(app->wait_for("agent://welcome"));
  while (!frame_stored->load()) std::this_thread::sleep_for(10ms);
  // The writer takes the frame at once (behind one Ping and "heartbeat" at most); at the link's
  // rate it is then still on its way for seconds.
  std::this_thread::sleep_for(kLinkTimeouts.idle / 2);
  link.set_rates({.up = 0, .down = relay_talks ? SlowLink::kFull : 0});
  const auto stopped = Clock::now();
  bool ended = false;
  while (!ended && Clock::now() - stopped < kLinkTimeouts.idle + kSlack) {
    if (relay_talks) relay.send_text(*agent, R"({"type":"news"})");
    ended = app->wait_for("agent://status", 1, 200ms);
  }
  ASSERT_TRUE(ended) << "the agent still waits on a link that moves nothing";
  EXPECT_GE(Clock::now() - stopped, kLinkTimeouts.idle / 2);
  EXPECT_EQ(app->events().back().payload, "Conexão encerrada. Reconectando...");
}

INSTANTIATE_TEST_SUITE_P(RelayTalks, StoppedLinkAgent, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "RelayStillTalks" : "NothingMoves"; });

using SlowLinkConsole = StalledConsole;

TEST_F(SlowLinkConsole, AMessageThatTakesLongerThanTheQuietDeadlineArrivesOnTheSameConnection) {
  TestRelay relay;
  relay.start();
  SlowLink link(relay.port(), {.up = kLinkRate});
  // An agent that never answers: the console's request stays open, and so does its connection.
  testing::WsTestClient agent(relay.url() + "/ws/agent");
  agent.send_text(hello_message("peer-host", "127.0.0.1", "linux", std::nullopt));
  const auto welcome = agent.next_text();
  ASSERT_TRUE(welcome);
  ConsoleInputs in = inputs(link.url());
  in.target = parse_relay_json(*welcome).value("varnolt_id", "");
  in.relay = kLinkTimeouts;
  spawn_console_task(app->runtime(), in);
  const auto request = agent.next_text();
  ASSERT_TRUE(request && parse_relay_json(*request).value("type", "") == "session_request");
  const auto console = relay.wait_for_connection(TestRelay::Role::Console);
  ASSERT_TRUE(console);

  const std::string prefix = R"({"kind":"key","text":")";
  const std::string suffix = R"(","type":"input"})";
  const std::string large = prefix + std::string(kLargeMessage - prefix.size() - suffix.size(), 'k') + suffix;
  const auto sender = state.console_sender->get();
  ASSERT_TRUE(sender);
  sender->send(OutgoingMessage::text(large));
  const auto message = wait_received(relay, *console, TestRelay::Kind::Text, large.size());
  ASSERT_TRUE(message) << "the message never arrived whole";
  EXPECT_EQ(message->data, large);
  EXPECT_FALSE(app->wait_for("console://closed", 1, 0ms)) << "the console left a connection that was moving data";
  EXPECT_EQ(opened(relay, TestRelay::Role::Console), 1u);
}

TEST(QuietRelay, AQuietRelayThatAnswersPingsKeepsTheConnection) {
  testing::TestRelay relay;
  relay.start();
  asio::thread_pool pool(1);
  const RelayTimeouts timeouts{400ms, 600ms};
  auto ws = asio::co_spawn(pool, connect_websocket(relay.url() + "/ws/console", timeouts), asio::use_future).get();
  auto id = relay.wait_for_connection(testing::TestRelay::Role::Console);
  ASSERT_TRUE(id);
  auto receiving = asio::co_spawn(pool, ws->receive(), asio::use_future);
  // Several idle windows without a message: our Pings draw the relay's Pongs.
  std::this_thread::sleep_for(4 * timeouts.idle);
  EXPECT_EQ(receiving.wait_for(0s), std::future_status::timeout) << "the receive ended on a live connection";
  const auto log = relay.log();
  std::size_t pings = 0;
  for (const auto& r : log) pings += r.connection == *id && r.kind == testing::TestRelay::Kind::Ping;
  EXPECT_GE(pings, 2u);
  relay.send_text(*id, "{}");
  auto message = receiving.get();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->data, "{}");
  ws->close();
  pool.join();
  relay.stop();
}

}  // namespace
}  // namespace varnolt
