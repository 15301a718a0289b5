#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_loop.h"
#include "session/media/frame_packet.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `ready`, polling.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(X11CaptureLoop, StreamsTheRealScreenThenKeepsItAlive) {
  testing::Xvfb xvfb(1366, 768);
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.display().c_str(), 1);

  auto [frame_tx, frames] = make_latest_channel<std::string>();
  auto [queue_tx, queue] = make_outgoing_queue();
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto sharing = make_cell<bool>(true);
  auto session = make_cell<std::optional<std::string>>("sessao-1");
  auto frame_size = make_cell<Size>(Size{1920, 1080});
  auto screen_size = make_cell<Size>(Size{1920, 1080});
  std::thread loop([inputs = CaptureLoopInputs{running, sharing, session, frame_size, screen_size, std::move(frame_tx),
                                               std::move(queue_tx)}]() mutable {
    capture_loop(std::move(inputs), open_x11_screen_capturer);
  });

  std::optional<std::string> packet;
  ASSERT_TRUE(eventually([&] { return (packet = frames.take_new()).has_value(); }));
  auto view = read_frame_packet(*packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->codec, "h264");
  EXPECT_TRUE(view->keyframe);
  EXPECT_EQ(view->width, 1280u);
  EXPECT_EQ(view->height, 718u);  // 768 * 1280 / 1366 = 719, coded even
  EXPECT_EQ(frame_size->get(), (Size{1280, 719}));
  EXPECT_EQ(screen_size->get(), (Size{1366, 768}));

  // The screen stays still: keepalives instead of frames.
  std::optional<OutgoingMessage> keepalive;
  ASSERT_TRUE(eventually([&] { return (keepalive = queue.try_pop()).has_value(); }));
  EXPECT_EQ(keepalive->data, R"({"session_id":"sessao-1","type":"keepalive"})");
  EXPECT_FALSE(frames.has_new());

  running->store(false);
  loop.join();
  EXPECT_TRUE(frames.sender_gone());
}

}  // namespace
}  // namespace varnolt
