// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_frame.h"
#include "support/i420_frame.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

struct Rect {
  int x, y, w, h;
  unsigned long rgb;  // 0xRRGGBB
};

// Paints rectangles straight onto the root window of `display` (Xvfb has no compositor).
void paint_root(const std::string& display, std::initializer_list<Rect> rects) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (const Rect& r : rects) {
    XSetForeground(d, gc, r.rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// The real capturer, counting the reads.
class CountingCapturer : public ScreenCapturer {
 public:
  CountingCapturer() : real_(open_x11_screen_capturer()) {}
  int reads = 0;
  Result<std::vector<MonitorId>> list_monitors() override { return real_->list_monitors(); }
  std::optional<float> scale_factor(MonitorId m) override { return real_->scale_factor(m); }
  std::optional<std::uint32_t> mode_width(MonitorId m) override { return real_->mode_width(m); }
  std::optional<std::uint32_t> mode_height(MonitorId m) override { return real_->mode_height(m); }
  std::optional<std::int32_t> origin_x(MonitorId m) override { return real_->origin_x(m); }
  std::optional<std::int32_t> origin_y(MonitorId m) override { return real_->origin_y(m); }
  ScreenChange change_since_capture(MonitorId m) override { return real_->change_since_capture(m); }
  Result<BgraView> capture(MonitorId m) override {
    ++reads;
    return real_->capture(m);
  }

 private:
  std::unique_ptr<ScreenCapturer> real_;
};

// Draws into a window of its own on `display`, mapped over the whole screen.
class ClientWindow {
 public:
  ClientWindow(const std::string& display, int w, int h) : d_(XOpenDisplay(display.c_str())) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x000000;
    window_ = XCreateWindow(d_, DefaultRootWindow(d_), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(d_, window_);
    gc_ = XCreateGC(d_, window_, 0, nullptr);
    XSync(d_, False);
  }
  ~ClientWindow() {
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, window_);
    XCloseDisplay(d_);
  }
  void point(int x, int y, unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XDrawPoint(d_, window_, gc_, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
  Window window_;
  GC gc_;
};

class X11ScreenCapture : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: whether the server offers MIT-SHM (without it the capturer reads with XGetImage).
  void start(int w, int h, std::vector<std::string> args = {},
             testing::Xvfb::Number number = testing::Xvfb::Number::Lowest) {
    if (!GetParam()) args.insert(args.end(), {"-extension", "MIT-SHM"});
    xvfb.emplace(w, h, args, number);
    ASSERT_TRUE(xvfb->ok());
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    clear_monitor_cache();
  }
  void TearDown() override { clear_monitor_cache(); }
  // Captures until a frame comes, for up to 2 s: the damage event of a drawing reaches the
  // capturer shortly after the drawing.
  CaptureResult next_frame(ScreenCapturer& screen, std::uint64_t& key) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    CaptureResult result = capture_frame(screen, key, buffers);
    while (std::holds_alternative<CaptureUnchanged>(result) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      result = capture_frame(screen, key, buffers);
    }
    return result;
  }
  std::optional<testing::Xvfb> xvfb;
  FrameBuffers buffers;
};

TEST_P(X11ScreenCapture, FirstMonitorComesBackWithItsColours) {
  start(800, 600);
  paint_root(xvfb->display(), {{0, 0, 800, 600, 0x000000},
                               {10, 20, 30, 40, 0xff0000},
                               {400, 300, 50, 50, 0x00ff00},
                               {790, 590, 10, 10, 0x123456}});
  auto screen = open_x11_screen_capturer();
  auto monitors = screen->list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().text();
  ASSERT_EQ(monitors.value().size(), 1u);
  const MonitorId m = monitors.value()[0];
  EXPECT_EQ(screen->mode_width(m), 800u);
  EXPECT_EQ(screen->mode_height(m), 600u);
  EXPECT_EQ(screen->scale_factor(m), 1.0f);
  auto picture = screen->capture(m);
  ASSERT_TRUE(picture.ok()) << picture.error().text();
  ASSERT_EQ(picture.value().width, 800u);
  ASSERT_EQ(picture.value().height, 600u);

  std::uint64_t key = 0;
  auto result = capture_frame(*screen, key, buffers);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->logical_width, 800u);
  EXPECT_EQ(frame->logical_height, 600u);
  // Each probe's 2 x 2 chroma block lies inside one rectangle.
  const auto rgb = testing::rgb_from_frame(*frame);
  EXPECT_TRUE(testing::colour_near(rgb, 800, 10, 20, 0xff0000));
  EXPECT_TRUE(testing::colour_near(rgb, 800, 39, 59, 0xff0000));
  EXPECT_TRUE(testing::colour_near(rgb, 800, 40, 60, 0x000000));
  EXPECT_TRUE(testing::colour_near(rgb, 800, 9, 20, 0x000000));
  EXPECT_TRUE(testing::colour_near(rgb, 800, 425, 325, 0x00ff00));
  EXPECT_TRUE(testing::colour_near(rgb, 800, 799, 599, 0x123456));

  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(*screen, key, buffers)));
  paint_root(xvfb->display(), {{0, 0, 800, 600, 0x202020}});
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(next_frame(*screen, key)));
}

TEST_P(X11ScreenCapture, WideScreenIsScaledTo1280) {
  start(1920, 1080);
  paint_root(xvfb->display(), {{0, 0, 1920, 1080, 0x0000ff}, {960, 540, 960, 540, 0xffffff}});
  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  auto result = capture_frame(*screen, key, buffers);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->logical_width, 1920u);
  EXPECT_EQ(frame->logical_height, 1080u);
  const auto rgb = testing::rgb_from_frame(*frame);
  EXPECT_TRUE(testing::colour_near(rgb, 1280, 100, 100, 0x0000ff));
  EXPECT_TRUE(testing::colour_near(rgb, 1280, 1200, 700, 0xffffff));
}

// With damage tracking a still screen is not read; one pixel drawn, even one that the sampled
// key does not look at, makes a new frame that shows it, whether drawn on the root window or in a
// client's window over it.
TEST_P(X11ScreenCapture, StillScreenIsNotReadAndOnePixelMakesANewFrame) {
  start(800, 600);
  paint_root(xvfb->display(), {{0, 0, 800, 600, 0x000000}});
  CountingCapturer screen;
  const MonitorId m = screen.list_monitors().value().at(0);
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(screen, key, buffers)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(screen.change_since_capture(m), ScreenChange::unchanged);
    EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(screen, key, buffers)));
  }
  EXPECT_EQ(screen.reads, 1);

  // The 720,000 bytes of the 800 x 600 frame's planes are sampled every 175th: pixel (1, 0) and
  // its chroma block are not.
  paint_root(xvfb->display(), {{1, 0, 1, 1, 0xffffff}});
  auto result = next_frame(screen, key);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr) << "a drawing that the key misses";
  EXPECT_EQ(screen.reads, 2);
  EXPECT_GT(frame->i420.y[1], 200);
  EXPECT_LT(frame->i420.y[3], 20);
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(screen, key, buffers)));
  EXPECT_EQ(screen.reads, 2);

  ClientWindow window(xvfb->display(), 800, 600);
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(next_frame(screen, key)));  // mapping it
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(screen, key, buffers)));
  window.point(5, 3, 0xffffff);
  result = next_frame(screen, key);
  frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr) << "a drawing in a client's window";
  EXPECT_GT(frame->i420.y[3 * 800 + 5], 200);
  EXPECT_EQ(screen.reads, 4);
}

// Drawing on the other monitor, however much, is no change of the captured one: its picture is
// neither read nor sent again. A drawing that reaches into the captured monitor is, and so is one
// inside it that the sampled key misses.
TEST_P(X11ScreenCapture, DrawingOnAnotherMonitorIsNoChange) {
  start(3840, 1080);
  ASSERT_TRUE(xvfb->xrandr({"--setmonitor", "PANEL", "1280/339x800/212+1920+100", "none"}).ok);
  ASSERT_TRUE(xvfb->xrandr({"--setmonitor", "EXTERNAL", "1920/508x1080/286+0+0", "none"}).ok);
  paint_root(xvfb->display(), {{0, 0, 3840, 1080, 0x000000}});
  CountingCapturer screen;
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(screen, key, buffers)));
  ASSERT_EQ(std::get<CapturedFrame>(capture_frame(screen, key = 0, buffers)).origin_x, 1920) << "PANEL is captured";

  struct Case {
    const char* what;
    Rect drawn;
    bool changes;
  };
  const Case cases[] = {
      {"the whole other monitor", {0, 0, 1920, 1080, 0x4080c0}, false},
      {"around the captured monitor", {1920, 0, 1920, 100, 0xc04080}, false},
      {"right of it", {3200, 100, 640, 980, 0x80c040}, false},
      {"across its left edge", {1900, 500, 40, 1, 0x2040c0}, true},
      {"one pixel inside it, which the key misses", {1921, 100, 1, 1, 0x203040}, true},
  };
  for (const Case& c : cases) {
    const int reads = screen.reads;
    int frames = 0;
    for (int i = 0; i < 3; ++i) {
      paint_root(xvfb->display(), {c.drawn});
      for (int pass = 0; pass < 4; ++pass) {
        frames += std::holds_alternative<CapturedFrame>(capture_frame(screen, key, buffers));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (c.changes) {
      if (frames == 0) frames += std::holds_alternative<CapturedFrame>(next_frame(screen, key));
      EXPECT_GE(frames, 1) << c.what;
      continue;
    }
    EXPECT_EQ(frames, 0) << c.what;
    // A mark on the captured monitor, drawn after them: its frame is the next one, and the only
    // read since.
    const unsigned long mark = 0xffffff ^ c.drawn.rgb;
    paint_root(xvfb->display(), {{1920 + 600, 100 + 400, 8, 8, mark}});
    auto result = next_frame(screen, key);
    auto* frame = std::get_if<CapturedFrame>(&result);
    ASSERT_NE(frame, nullptr) << c.what << ": the mark never came";
    EXPECT_TRUE(testing::colour_near(testing::rgb_from_frame(*frame), frame->width, 603, 403, mark)) << c.what;
    EXPECT_EQ(screen.reads, reads + 1) << c.what;
  }
}

// Without the Damage extension the capturer cannot tell: every capture reads, and the sampled key
// decides.
TEST_P(X11ScreenCapture, WithoutDamageEveryCaptureReads) {
  start(320, 240, {"-extension", "DAMAGE"});
  paint_root(xvfb->display(), {{0, 0, 320, 240, 0x000000}});
  CountingCapturer screen;
  const MonitorId m = screen.list_monitors().value().at(0);
  EXPECT_EQ(screen.change_since_capture(m), ScreenChange::unknown);
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(screen, key, buffers)));
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(screen, key, buffers)));
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(screen, key, buffers)));
  EXPECT_EQ(screen.reads, 3);
  paint_root(xvfb->display(), {{0, 0, 320, 240, 0x404040}});
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(screen, key, buffers)));
  EXPECT_EQ(screen.change_since_capture(m), ScreenChange::unknown);
}

// The capturer keeps its monitor listing between captures; a monitor deleted and defined again
// elsewhere while the screen stays still is still seen: its next frame has the new place, size
// and picture.
TEST_P(X11ScreenCapture, MonitorRedefinedBetweenCapturesIsSeen) {
  start(3840, 1080);
  ASSERT_TRUE(xvfb->xrandr({"--setmonitor", "PANEL", "1280/339x800/212+1920+100", "none"}).ok);
  paint_root(xvfb->display(), {{0, 0, 3840, 1080, 0x0000ff}, {1920, 100, 1280, 800, 0xff0000}});
  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  auto result = capture_frame(*screen, key, buffers);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(std::make_pair(frame->origin_x, frame->origin_y), std::make_pair(1920, 100));
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(*screen, key, buffers)));

  struct Step {
    std::vector<std::vector<std::string>> xrandr;
    int x, y;
    std::uint32_t w, h;
    unsigned long rgb;
  };
  const Step steps[] = {
      {{{"--delmonitor", "PANEL"}, {"--setmonitor", "PANEL", "1280/339x800/212+0+0", "none"}},
       0,
       0,
       1280,
       800,
       0x0000ff},
      {{{"--delmonitor", "PANEL"}, {"--setmonitor", "PANEL", "640/169x480/127+1920+100", "none"}},
       1920,
       100,
       640,
       480,
       0xff0000},
  };
  for (const Step& step : steps) {
    for (const auto& args : step.xrandr) ASSERT_TRUE(xvfb->xrandr(args).ok);
    // A frame of the old place may come first, while the news is on its way.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    do {
      result = next_frame(*screen, key);
      frame = std::get_if<CapturedFrame>(&result);
    } while (frame && frame->origin_x != step.x && std::chrono::steady_clock::now() < end);
    ASSERT_NE(frame, nullptr) << step.x;
    EXPECT_EQ(std::make_pair(frame->origin_x, frame->origin_y), std::make_pair(step.x, step.y));
    EXPECT_EQ(std::make_pair(frame->logical_width, frame->logical_height), std::make_pair(step.w, step.h));
    EXPECT_EQ(std::make_pair(frame->width, frame->height), std::make_pair(step.w, step.h));
    const auto rgb = testing::rgb_from_frame(*frame);
    EXPECT_TRUE(testing::colour_near(rgb, frame->width, 0, 0, step.rgb));
    EXPECT_TRUE(testing::colour_near(rgb, frame->width, int(step.w) - 1, int(step.h) - 1, step.rgb));
  }
}

TEST_P(X11ScreenCapture, DisplayThatGoesAwayMakesCaptureFail) {
  // The capturer connects again by the display's name: no other test's server may take it.
  start(320, 240, {}, testing::Xvfb::Number::Unshared);
  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(*screen, key, buffers)));
  xvfb.reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<CaptureError>(capture_frame(*screen, key, buffers)));
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11ScreenCapture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "XShm" : "XGetImage"; });

}  // namespace
}  // namespace varnolt
