// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_loop.h"
#include "session/media/frame_packet.h"
#include "support/h264_decoder.h"
#include "support/i420_frame.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;

// Waits up to `limit` for `ready`, polling.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once, and `ready` is checked again after every 10 ms sleep. So the
  // result is false only after a failed check made past the deadline, and `ready` always runs at
  // least once.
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
  // Overwriting DISPLAY is what makes `open_x11_screen_capturer`, called inside the loop thread,
  // connect to this Xvfb.
  setenv("DISPLAY", xvfb.display().c_str(), 1);

  auto [frame_tx, frames] = make_latest_channel<std::string>();
  auto [queue_tx, queue] = make_outgoing_queue();
  // The flag, the cells and both senders are shared with the loop thread. Clearing `running` is
  // the only stop signal the test gives.
  auto running = std::make_shared<std::atomic<bool>>(true);
  auto sharing = make_cell<bool>(true);
  auto session = make_cell<std::optional<std::string>>("sessao-1");
  // Both sizes start at values the screen does not have. So the later checks prove that the loop
  // wrote the measured sizes back.
  auto frame_size = make_cell<Size>(Size{1920, 1080});
  auto screen_size = make_cell<Size>(Size{1920, 1080});
  // The lambda is mutable so that it can move its copy of the inputs into `capture_loop`, which
  // keeps the thread busy until `running` turns false.
  std::thread loop([inputs = CaptureLoopInputs{running, sharing, session, frame_size, screen_size, std::move(frame_tx),
                                               std::move(queue_tx)}]() mutable {
    capture_loop(std::move(inputs), open_x11_screen_capturer);
  });

  std::optional<std::string> packet;
  // The assignment inside the lambda keeps the packet that was taken, so it can be read after the
  // wait ends.
  ASSERT_TRUE(eventually([&frames = frames, &packet] { return (packet = frames.take_new()).has_value(); }));
  auto view = read_frame_packet(*packet);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->codec, "h264");
  EXPECT_TRUE(view->keyframe);
  EXPECT_EQ(view->width, 1280u);
  EXPECT_EQ(view->height, 718u);  // 768 * 1280 / 1366 = 719, coded even
  // The cell keeps the uncoded 719, while the packet above carries the even 718.
  EXPECT_EQ(frame_size->get(), (Size{1280, 719}));
  EXPECT_EQ(screen_size->get(), (Size{1366, 768}));

  // The screen stays still: keepalives instead of frames.
  std::optional<OutgoingMessage> keepalive;
  // The screen is left untouched here, so the loop should send a keepalive on the outgoing queue
  // rather than a new frame.
  ASSERT_TRUE(eventually([&queue = queue, &keepalive] { return (keepalive = queue.try_pop()).has_value(); }));
  // The session id comes from the `session` cell set above.
  EXPECT_EQ(keepalive->data, R"({"session_id":"sessao-1","type":"keepalive"})");
  EXPECT_FALSE(frames.has_new());

  // The flag is cleared before the join; otherwise `join` would wait forever.
  running->store(false);
  loop.join();
  // Once the loop has returned, its sender has been dropped, and the channel reports this.
  EXPECT_TRUE(frames.sender_gone());
}

// Draws on the root window of a display from a connection of its own.
class RootPainter {
 public:
  // A failed open leaves `d_` null and the other members at their defaults; `ok()` reports it.
  explicit RootPainter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    if (!d_) return;
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    // The size is read once, from the default screen, and every later drawing covers exactly that
    // area.
    width_ = unsigned(DisplayWidth(d_, DefaultScreen(d_)));
    height_ = unsigned(DisplayHeight(d_, DefaultScreen(d_)));
  }
  // The GC and the connection exist only when the open succeeded.
  ~RootPainter() {
    if (!d_) return;
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The whole screen in random pixels, new ones each call.
  void noise(std::mt19937& random) {
    // A null data pointer and a `bytes_per_line` of 0 let Xlib work out the row stride; the buffer
    // is allocated from that stride.
    XImage* image =
        XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), unsigned(DefaultDepth(d_, DefaultScreen(d_))), ZPixmap,
                     0, nullptr, width_, height_, 32, 0);
    image->data = static_cast<char*>(std::malloc(std::size_t(image->bytes_per_line) * height_));
    auto* words = reinterpret_cast<std::uint32_t*>(image->data);
    // The count of 32-bit words is stride / 4 per row times the height. For example, a stride of
    // 5120 bytes at a height of 720 gives 1280 × 720 = 921,600 words.
    for (std::size_t i = 0; i < std::size_t(image->bytes_per_line) / 4 * height_; ++i) words[i] = random();
    XPutImage(d_, root_, gc_, image, 0, 0, 0, 0, width_, height_);
    XDestroyImage(image);  // frees the pixels too
    // The sync waits until the server has drawn the noise, so the capturer can already read it.
    XSync(d_, False);
  }
  void fill(unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, root_, gc_, 0, 0, width_, height_);
    // The sync makes sure the fill is on the screen before the painting thread clears `busy`.
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window root_ = 0;
  GC gc_ = nullptr;
  unsigned width_ = 0, height_ = 0;
};

// Mean distance of a luma plane from one value.
double distance_from(const std::vector<std::uint8_t>& luma, std::uint8_t value) {
  // An empty plane, meaning nothing has been decoded yet, gets the largest possible distance, so
  // it is never taken as the fill.
  if (luma.empty()) return 255;
  const double sum = std::accumulate(luma.begin(), luma.end(), 0.0, [value](double acc, std::uint8_t l) {
    // For example, luma 200 against a value of 198 adds 2 to the sum.
    return acc + std::abs(int(l) - int(value));
  });
  return sum / double(luma.size());
}

// A busy spell (the whole screen in new noise about 30 times a second) leaves the encoder's rate
// control skipping pictures; the still fill that follows must still reach the viewer, decoded, in
// every round.
TEST(X11CaptureLoop, ViewerEndsOnTheStillScreenAfterABusySpell) {
  testing::Xvfb xvfb(1280, 720);
  ASSERT_TRUE(xvfb.ok());
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  RootPainter painter(xvfb.display());
  ASSERT_TRUE(painter.ok());

  auto [frame_tx, frames] = make_latest_channel<std::string>();
  auto [queue_tx, queue] = make_outgoing_queue();
  auto running = std::make_shared<std::atomic<bool>>(true);
  // Both sizes start at 0 × 0, and the loop fills them in itself.
  std::thread loop([inputs = CaptureLoopInputs{
                        running, make_cell<bool>(true), make_cell<std::optional<std::string>>("sessao-1"),
                        make_cell<Size>(Size{0, 0}), make_cell<Size>(Size{0, 0}), std::move(frame_tx),
                        std::move(queue_tx)}]() mutable { capture_loop(std::move(inputs), open_x11_screen_capturer); });

  // The viewer: takes every packet as the writer would and decodes it.
  testing::H264Decoder decoder;
  // This counts packets that parsed but that the decoder rejected. A packet that fails to parse is
  // skipped without being counted.
  int decode_errors = 0;
  // Only the newest packet is taken, as the writer would. The outgoing queue is drained so that
  // keepalives do not pile up.
  auto take = [&, &frames = frames, &queue = queue] {
    if (auto packet = frames.take_new()) {
      auto view = read_frame_packet(*packet);
      if (view && decoder.decode(view->payload) != 0) ++decode_errors;
    }
    while (queue.try_pop()) {
    }
  };

  // A fixed seed makes the noise the same on every run.
  std::mt19937 random(19);
  const unsigned long fills[] = {0x3060a0, 0xd8d8d8, 0x205020, 0x802020};
  for (unsigned long fill : fills) {
    std::atomic<bool> busy{true};
    std::thread spell([&] {
      // Each round paints about 2.5 s of noise, one full screen about every 30 ms plus the time to
      // draw it, and ends with the fill.
      for (auto end = std::chrono::steady_clock::now() + 2500ms; std::chrono::steady_clock::now() < end;) {
        painter.noise(random);
        std::this_thread::sleep_for(30ms);
      }
      painter.fill(fill);
      busy = false;
    });
    // The viewer keeps decoding throughout the busy spell, so the decoder's state follows the
    // stream as a real viewer's would.
    while (busy) {
      take();
      std::this_thread::sleep_for(5ms);
    }
    spell.join();
    const std::uint8_t fill_luma = testing::luma_of(fill);
    const bool reached = eventually(
        [&] {
          take();
          // A round succeeds only when a full-width 1280 picture is decoded and its mean luma is
          // within 3 of the fill's luma.
          return decoder.width == 1280 && distance_from(decoder.luma, fill_luma) < 3.0;
        },
        10s);
    EXPECT_TRUE(reached) << "round of " << std::hex << fill << ": the viewer still shows another picture (distance "
                         << distance_from(decoder.luma, fill_luma) << ")";
  }
  // Decode errors are counted across all four rounds together.
  EXPECT_EQ(decode_errors, 0);

  running->store(false);
  loop.join();
}

}  // namespace
}  // namespace varnolt
