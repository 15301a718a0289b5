/*
 * An end-to-end test runs an agent and a console of the program in one process, joined through a
 * test relay. The console connects with the stored password and gets the agent's first frame. It
 * then sends a mouse event, which the agent passes to a recording injection layer. Finally it ends
 * the session. InjectionLog carries the injected inputs from the agent's side to the test thread,
 * which waits for the first one. At teardown the relay stops first, and capture threads are
 * awaited before the agent's runtime stops.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/base64.h"
#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/agent/agent_connection.h"
#include "session/commands/session_commands.h"
#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"
#include "support/command_call.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/fakes/ticking_capture.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Relay = testing::TestRelay;

// What the agent's injection layer was asked to do.
struct Injected {
  json message;
  std::uint32_t frame_width, frame_height, screen_width, screen_height;
};

// Thread-safe record of injection calls; the mutex guards items_ and the condition variable wakes
// waiters on each add.
class InjectionLog {
 public:
  void add(Injected i) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(i));
    }
    // The lock is released before notifying, so a woken waiter does not block again on the mutex.
    changed_.notify_all();
  }
  // Returns a copy of the first item, or nullopt if nothing arrived within the timeout; the
  // predicate guards against spurious wakeups.
  std::optional<Injected> wait_first(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Injected> items_;
};

TEST(AgentAndConsole, ConsoleAsksAgentAcceptsByPasswordFramesAndInputFlow) {
  testing::ScopedUserDirs dirs;
  ASSERT_TRUE(store_access_password("senha-boa").ok());
  Relay relay;
  relay.start();

  // The agent of this program, with fake capture and injection layers.
  auto agent_app = std::make_shared<testing::RecordingAppHandle>();
  // These sizes are later expected to reach the injection layer unchanged: frame 640x360, screen
  // 1280x720.
  auto agent_state = std::make_shared<AppState>();
  agent_state->frame_size->set({640, 360});
  agent_state->screen_size->set({1280, 720});
  InjectionLog injected;
  AgentLayers layers;
  auto captures = std::make_shared<testing::CaptureThreads>();
  // The counted wrapper lets the end of the test check that every capture thread has finished.
  layers.capture = captures->counted(testing::ticking_capture(640, 360));
  // Captures the log by reference; the point and the admission callback are ignored, so every call
  // is logged.
  layers.inject = [&](const json& m, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw, std::uint32_t sh, Point,
                      const std::function<bool()>&) {
    injected.add({m, fw, fh, sw, sh});
  };
  boost::asio::co_spawn(agent_app->runtime(),
                        run_agent_connection(agent_app, relay.url(), AgentCells::of(*agent_state), layers),
                        boost::asio::detached);
  ASSERT_TRUE(agent_app->wait_for("agent://welcome"));
  // Reads the id from the newest event, which is expected to be the welcome just waited for.
  const std::string number = agent_app->events().back().payload.at("varnoltId");

  // The console of this program, in the same process with state of its own.
  auto console_app = std::make_shared<testing::RecordingAppHandle>();
  auto console_state = std::make_shared<AppState>();
  console_state->ws_base = relay.url() + "/";
  // With the right password the agent admits the console without waiting for its user to answer.
  ASSERT_TRUE(
      testing::call_command(connect_to,
                            {{"target", number}, {"technician", "Ana"}, {"viewOnly", false}, {"password", "senha-boa"}},
                            console_app, console_state)
          .resolved);

  ASSERT_TRUE(console_app->wait_for("console://ready"));
  // Frames may already have followed the ready event.
  const auto early = console_app->events();
  // Searched from the start because frame events may already follow the ready event.
  auto ready = std::find_if(early.begin(), early.end(), [](auto& e) { return e.name == "console://ready"; });
  ASSERT_NE(ready, early.end());
  const std::string id = ready->payload.at("sessionId");
  EXPECT_EQ(console_state->console_session->get(), id);
  EXPECT_EQ(agent_state->shared_session->get(), id);
  EXPECT_TRUE(agent_state->sharing->get());

  ASSERT_TRUE(console_app->wait_for("console://frame", 3));
  const auto events = console_app->events();
  auto frame = std::find_if(events.begin(), events.end(), [](auto& e) { return e.name == "console://frame"; });
  ASSERT_NE(frame, events.end());
  EXPECT_EQ(frame->payload.at("codec"), "h264");
  EXPECT_EQ(frame->payload.at("width"), 640);
  EXPECT_EQ(frame->payload.at("height"), 360);
  EXPECT_EQ(frame->payload.at("keyframe"), true);
  const auto payload = base64_decode(frame->payload.at("dataB64").get<std::string>());
  // The decoded bytes must match the fake capture's packet exactly.
  EXPECT_EQ(payload, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88}));

  ASSERT_TRUE(testing::call_command(
                  send_input, {{"kind", "mouse"}, {"x", 320.5}, {"y", 180}, {"button", "left"}, {"action", "down"}},
                  console_app, console_state)
                  .resolved);
  auto input = injected.wait_first();
  ASSERT_TRUE(input);
  EXPECT_EQ(input->message.at("kind"), "mouse");
  EXPECT_EQ(input->message.at("x"), 320.5);
  EXPECT_EQ(input->message.at("y"), 180.0);
  EXPECT_EQ(input->message.at("action"), "down");
  EXPECT_EQ(input->message.at("session_id"), id);
  // The four sizes set on agent_state at the start arrive as given.
  EXPECT_EQ(
      (std::vector<std::uint32_t>{input->frame_width, input->frame_height, input->screen_width, input->screen_height}),
      (std::vector<std::uint32_t>{640, 360, 1280, 720}));

  // The console ends it: the agent stops sharing when the relay's "session_ended" arrives.
  ASSERT_TRUE(testing::call_command(end_session, json::object(), console_app, console_state).resolved);
  // Waits for the relay's outgoing session_ended to the agent before checking that sharing
  // stopped.
  ASSERT_TRUE(relay.wait_for([&](const Relay::Record& r) {
    return r.role == Relay::Role::Agent && r.direction == Relay::Direction::Out &&
           testing::type_of(r) == "session_ended";
  }));
  ASSERT_TRUE(agent_app->wait_until([&](auto&) { return !agent_state->sharing->get(); }));

  // Stopping the relay ends the agent connection, which lets its capture thread finish before
  // agent_app stops.
  relay.stop();
  console_app->stop();
  EXPECT_TRUE(captures->wait_until_none(10s)) << "a capture thread still runs";
  agent_app->stop();
}

}  // namespace
}  // namespace varnolt
