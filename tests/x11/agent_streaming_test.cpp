// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "app/x11_desktop.h"
#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/agent/agent_supervisor.h"
#include "session/media/frame_packet.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/scoped_user_dirs.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using testing::CaptureThreads;
using testing::TestRelay;

// The first H.264 keyframe and the first "keepalive" that the agent sent on a connection.
void expect_streamed(TestRelay& relay, int connection, const std::string& session_id) {
  // Waits up to 30 s for the first binary message the relay received on this connection.
  auto frame = relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.connection == connection && r.direction == TestRelay::Direction::In &&
               r.kind == TestRelay::Kind::Binary;
      },
      30s);
  ASSERT_TRUE(frame) << "no frame on connection " << connection;
  // Parsing must succeed before the codec and keyframe flag are read.
  auto view = read_frame_packet(frame->data);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->codec, "h264");
  EXPECT_TRUE(view->keyframe) << "a new connection's capture loop starts at a keyframe";
  auto keepalive = relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.connection == connection && r.direction == TestRelay::Direction::In &&
               testing::type_of(r) == "keepalive";
      },
      30s);
  ASSERT_TRUE(keepalive) << "no keepalive on connection " << connection;
  // nlohmann::json keeps object keys sorted, so the expected dump is session_id first, then type.
  EXPECT_EQ(keepalive->data, nlohmann::json({{"session_id", session_id}, {"type", "keepalive"}}).dump());
}

// The real agent on the test's display, with the password "4321", against a test relay.
class AgentOnDisplay {
 public:
  // DISPLAY is set before x11_desktop() is used, so the agent's layers open the Xvfb display. The
  // password is stored under the temporary user directories. The relay starts before its URL is
  // handed to agent_loop. Counting the capture layer is what lets finish wait for capture threads,
  // and the spawned loop's exception is ignored.
  explicit AgentOnDisplay(const std::string& display) {
    dirs.set_env("DISPLAY", display);
    password_stored = store_access_password("4321").ok();
    relay.start();
    AgentLayers layers = agent_layers_on(x11_desktop());
    layers.capture = capture_threads->counted(std::move(layers.capture));
    boost::asio::co_spawn(app->runtime(), agent_loop(app, relay.url(), AgentCells::of(state), std::move(layers)),
                          [](std::exception_ptr) {});
  }

  // The relay goes away; the agent reports it (its `statuses`-th status) and every capture
  // thread has ended before the runtime and the display go away.
  void finish(std::size_t statuses) {
    // Stopping the relay comes first: the agent's status report and the end of its capture threads
    // are both awaited only after it.
    relay.stop();
    EXPECT_TRUE(app->wait_for("agent://status", statuses, 10s));
    EXPECT_TRUE(capture_threads->wait_until_none(10s)) << "a capture thread still runs";
    app->stop();
  }

  // Members are built in this order and destroyed in reverse, so the user directories and
  // environment outlive the relay, the app and the capture counter.
  testing::ScopedUserDirs dirs;
  bool password_stored = false;
  TestRelay relay;
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  AppState state;
  std::shared_ptr<CaptureThreads> capture_threads = std::make_shared<CaptureThreads>();
};

TEST(AgentStreaming, ASharedSessionStreamsTheRealScreenAgainAfterAReconnect) {
  testing::Xvfb xvfb(800, 600);
  ASSERT_TRUE(xvfb.ok());
  AgentOnDisplay agent(xvfb.display());
  ASSERT_TRUE(agent.password_stored);
  TestRelay& relay = agent.relay;

  auto first = relay.wait_for_connection(TestRelay::Role::Agent);
  ASSERT_TRUE(first);
  // The password matches the one stored in the constructor.
  relay.send_text(*first, R"({"type":"session_request","session_id":"s-77","technician":"Bia","password":"4321"})");
  expect_streamed(relay, *first, "s-77");

  relay.drop(*first);
  // The agent waits 2 s before it connects again; the bound leaves room for slow sanitizer builds.
  auto second = relay.wait_for_connection(TestRelay::Role::Agent, *first, 30s);
  ASSERT_TRUE(second);
  expect_streamed(relay, *second, "s-77");
  // After the reconnect the agent is still sharing, at the 800 x 600 size of the Xvfb screen.
  EXPECT_TRUE(agent.state.sharing->get());
  EXPECT_EQ(agent.state.frame_size->get(), (Size{800, 600}));
  // Waits for the agent's second status event before stopping.
  agent.finish(2);
}

TEST(AgentStreaming, TechniciansPointerLandsOnTheSharedMonitorAtItsOffset) {
  // A 1280 x 800 panel right of a 1920 x 1080 screen, listed first: the agent shares the panel.
  testing::Xvfb xvfb(3840, 1080);
  ASSERT_TRUE(xvfb.ok());
  // xrandr's geometry is width/mm x height/mm + x + y, so PANEL covers 1280 x 800 at root offset
  // (1920, 100).
  auto layout = xvfb.xrandr({"--setmonitor", "PANEL", "1280/339x800/212+1920+100", "none"});
  ASSERT_TRUE(layout.ok) << layout.text;
  AgentOnDisplay agent(xvfb.display());
  ASSERT_TRUE(agent.password_stored);
  TestRelay& relay = agent.relay;

  auto id = relay.wait_for_connection(TestRelay::Role::Agent);
  ASSERT_TRUE(id);
  relay.send_text(*id, R"({"type":"session_request","session_id":"s-9","technician":"Bia","password":"4321"})");
  auto frame = relay.wait_for(
      [&](const TestRelay::Record& r) {
        return r.connection == *id && r.direction == TestRelay::Direction::In && r.kind == TestRelay::Kind::Binary;
      },
      30s);
  ASSERT_TRUE(frame);
  auto view = read_frame_packet(frame->data);
  ASSERT_TRUE(view);
  // The frame has the panel's size, not the 3840 x 1080 root's.
  EXPECT_EQ(std::make_pair(view->width, view->height), std::make_pair(1280u, 800u));

  struct Move {
    double x, y;
    std::pair<int, int> lands;
  };
  // Frame coordinates map onto the root by adding the panel's offset: (0, 0) lands on (1920, 100);
  // (1279.5, 799.5) drops to pixel (1279, 799) and lands on (3199, 899); (640, 400) lands on
  // (2560, 500).
  for (const Move& move : {Move{0, 0, {1920, 100}}, Move{1279.5, 799.5, {3199, 899}}, Move{640, 400, {2560, 500}}}) {
    relay.send_text(*id, nlohmann::json({{"type", "input"},
                                         {"session_id", "s-9"},
                                         {"kind", "mouse"},
                                         {"action", "move"},
                                         {"x", move.x},
                                         {"y", move.y}})
                             .dump());
    auto at = xvfb.pointer();
    // Polls every 20 ms for up to 15 s, until the pointer reaches the expected spot.
    for (auto end = std::chrono::steady_clock::now() + 15s; at != move.lands && std::chrono::steady_clock::now() < end;
         at = xvfb.pointer())
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(at, move.lands) << move.x << "," << move.y;
  }

  // Only one status event is awaited here, as no reconnect happens.
  agent.finish(1);
}

}  // namespace
}  // namespace varnolt
