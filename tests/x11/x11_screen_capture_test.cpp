// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <optional>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_frame.h"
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

class X11ScreenCapture : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter: whether the server offers MIT-SHM (without it the capturer reads with XGetImage).
  void start(int w, int h) {
    std::vector<std::string> args;
    if (!GetParam()) args = {"-extension", "MIT-SHM"};
    xvfb.emplace(w, h, args);
    ASSERT_TRUE(xvfb->ok());
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    clear_monitor_cache();
  }
  void TearDown() override { clear_monitor_cache(); }
  std::optional<testing::Xvfb> xvfb;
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
  auto result = capture_frame(*screen, key);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->logical_width, 800u);
  EXPECT_EQ(frame->logical_height, 600u);
  auto rgb_at = [&](int x, int y) {
    const std::uint8_t* p = &frame->rgb[(std::size_t(y) * 800 + x) * 3];
    return (unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2];
  };
  EXPECT_EQ(rgb_at(10, 20), 0xff0000u);
  EXPECT_EQ(rgb_at(39, 59), 0xff0000u);
  EXPECT_EQ(rgb_at(40, 60), 0x000000u);
  EXPECT_EQ(rgb_at(9, 20), 0x000000u);
  EXPECT_EQ(rgb_at(425, 325), 0x00ff00u);
  EXPECT_EQ(rgb_at(799, 599), 0x123456u);

  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(*screen, key)));
  paint_root(xvfb->display(), {{0, 0, 800, 600, 0x202020}});
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(*screen, key)));
}

TEST_P(X11ScreenCapture, WideScreenIsScaledTo1280) {
  start(1920, 1080);
  paint_root(xvfb->display(), {{0, 0, 1920, 1080, 0x0000ff}, {960, 540, 960, 540, 0xffffff}});
  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  auto result = capture_frame(*screen, key);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 1280u);
  EXPECT_EQ(frame->height, 720u);
  EXPECT_EQ(frame->logical_width, 1920u);
  EXPECT_EQ(frame->logical_height, 1080u);
  const std::uint8_t* top_left = &frame->rgb[(std::size_t(100) * 1280 + 100) * 3];
  const std::uint8_t* bottom_right = &frame->rgb[(std::size_t(700) * 1280 + 1200) * 3];
  EXPECT_EQ((std::vector<int>{top_left[0], top_left[1], top_left[2]}), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ((std::vector<int>{bottom_right[0], bottom_right[1], bottom_right[2]}), (std::vector<int>{255, 255, 255}));
}

TEST_P(X11ScreenCapture, DisplayThatGoesAwayMakesCaptureFail) {
  start(320, 240);
  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(*screen, key)));
  xvfb.reset();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::holds_alternative<CaptureError>(capture_frame(*screen, key)));
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11ScreenCapture, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "XShm" : "XGetImage"; });

}  // namespace
}  // namespace varnolt
