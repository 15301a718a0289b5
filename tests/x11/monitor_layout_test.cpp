// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_input_synthesizer.h"
#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/input/input_injection.h"
#include "session/media/capture_frame.h"
#include "support/i420_frame.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using nlohmann::json;

struct Rect {
  int x, y, w, h;
};

struct Painted {
  Rect rect;
  unsigned long rgb;  // 0xRRGGBB
};

constexpr unsigned long kOutside = 0x202020;  // root pixels on no monitor
constexpr unsigned long kTopLeft = 0xffff00;  // marks on the captured monitor's corners
constexpr unsigned long kBottomRight = 0x00ffff;
constexpr int kMark = 16;

// One desktop layout on a 3840 x 1080 Xvfb: the xrandr calls that make it, the monitors painted
// in their own colours, and the monitor that XRandR lists first (the one the agent shares).
struct Layout {
  const char* name;
  std::vector<std::vector<std::string>> xrandr;
  std::vector<Painted> monitors;
  std::string first;  // its name in `xrandr --listmonitors`
  Rect shared;
  unsigned long shared_rgb;
  std::string query_shows = {};  // a line that `xrandr --query` must print for the layout to hold
  // Where the server lets the pointer go: the area of its CRTCs.
  Rect reach = {0, 0, 3840, 1080};
};

const Layout kLayouts[] = {
    // A laptop panel to the right of an external screen, lower down, listed first.
    {"OffsetPanelListedFirst",
     {{"--setmonitor", "PANEL", "1280/339x800/212+1920+100", "none"},
      {"--setmonitor", "EXTERNAL", "1920/508x1080/286+0+0", "none"}},
     {{{0, 0, 1920, 1080}, 0x0000c0}, {{1920, 100, 1280, 800}, 0xc00000}},
     "PANEL",
     {1920, 100, 1280, 800},
     0xc00000},
    {"SideBySideLeftFirst",
     {{"--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"},
      {"--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}},
     {{{0, 0, 1920, 1080}, 0x0000c0}, {{1920, 0, 1920, 1080}, 0x00c000}},
     "LEFT",
     {0, 0, 1920, 1080},
     0x0000c0},
    {"SideBySideRightFirst",
     {{"--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"},
      {"--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"}},
     {{{0, 0, 1920, 1080}, 0x0000c0}, {{1920, 0, 1920, 1080}, 0x00c000}},
     "RIGHT",
     {1920, 0, 1920, 1080},
     0x00c000},
    // The output runs a 1920 x 1080 mode while its monitor covers 3840 x 1080 of the root, as
    // under `xrandr --scale 2x1` or for a monitor made of two outputs. Xvfb has one output and
    // no CRTC transforms or panning, so its CRTC shows only the left half, and the server keeps
    // the pointer there: moves to the right half are checked as injection asks for them.
    {"ModeSmallerThanTheMonitor",
     {{"--newmode", "M1920", "148.5", "1920", "2008", "2052", "2200", "1080", "1084", "1089", "1125"},
      {"--addmode", "screen", "M1920"},
      {"--fb", "3840x1080", "--output", "screen", "--mode", "M1920"},
      {"--setmonitor", "WIDE", "3840/1016x1080/286+0+0", "screen"}},
     {{{0, 0, 3840, 1080}, 0xc000c0}},
     "WIDE",
     {0, 0, 3840, 1080},
     0xc000c0,
     "screen connected 1920x1080+0+0",
     {0, 0, 1920, 1080}},
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

void paint_root(const std::string& display, const std::vector<Painted>& rects) {
  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  for (const Painted& p : rects) {
    XSetForeground(d, gc, p.rgb);
    XFillRectangle(d, DefaultRootWindow(d), gc, p.rect.x, p.rect.y, static_cast<unsigned>(p.rect.w),
                   static_cast<unsigned>(p.rect.h));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

// Keeps the last pointer move that injection asks for.
class MoveRecorder final : public InputSynthesizer {
 public:
  explicit MoveRecorder(std::optional<std::pair<int, int>>& last) : last_(last) {}
  bool move_to(std::int32_t x, std::int32_t y) override {
    last_ = {x, y};
    return true;
  }
  bool press(MouseButton) override { return true; }
  bool release(MouseButton) override { return true; }
  bool click(MouseButton) override { return true; }
  bool click_key(NamedKey) override { return true; }
  bool type_text(std::string_view) override { return true; }

 private:
  std::optional<std::pair<int, int>>& last_;
};

class MonitorLayout : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    xvfb.emplace(3840, 1080);
    ASSERT_TRUE(xvfb->ok());
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    clear_monitor_cache();
  }
  void TearDown() override { clear_monitor_cache(); }
  std::optional<testing::Xvfb> xvfb;
};

TEST_P(MonitorLayout, PictureAndPointerBelongToTheFirstListedMonitor) {
  const Layout& layout = GetParam();
  for (const auto& args : layout.xrandr) {
    auto run = xvfb->xrandr(args);
    ASSERT_TRUE(run.ok) << run.text;
  }
  auto listed = xvfb->xrandr({"--listmonitors"});
  ASSERT_TRUE(listed.ok) << listed.text;
  ASSERT_NE(listed.text.find(" 0: " + layout.first + " "), std::string::npos) << listed.text;
  if (!layout.query_shows.empty()) {
    auto query = xvfb->xrandr({"--query"});
    ASSERT_NE(query.text.find(layout.query_shows), std::string::npos) << query.text;
  }

  const Rect m = layout.shared;
  std::vector<Painted> paint{{{0, 0, 3840, 1080}, kOutside}};
  paint.insert(paint.end(), layout.monitors.begin(), layout.monitors.end());
  paint.push_back({{m.x, m.y, kMark, kMark}, kTopLeft});
  paint.push_back({{m.x + m.w - kMark, m.y + m.h - kMark, kMark, kMark}, kBottomRight});
  paint_root(xvfb->display(), paint);

  auto screen = open_x11_screen_capturer();
  std::uint64_t key = 0;
  FrameBuffers buffers;
  auto result = capture_frame(*screen, key, buffers);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr) << std::get<CaptureError>(result).text;

  // Logical size and origin are the monitor's place on the root window.
  EXPECT_EQ(frame->logical_width, std::uint32_t(m.w));
  EXPECT_EQ(frame->logical_height, std::uint32_t(m.h));
  EXPECT_EQ(std::make_pair(frame->origin_x, frame->origin_y), std::make_pair(m.x, m.y));
  const bool scaled = std::uint32_t(m.w) > kMaxFrameWidth;
  ASSERT_EQ(frame->width, scaled ? kMaxFrameWidth : std::uint32_t(m.w));
  ASSERT_EQ(frame->height, scaled ? scaled_height(m.w, m.h) : std::uint32_t(m.h));

  // The corners carry the monitor's colour or its marks (each probe's 2 x 2 chroma block lies
  // inside one of them).
  const auto rgb = testing::rgb_from_frame(*frame);
  const int fw = int(frame->width), fh = int(frame->height);
  EXPECT_TRUE(testing::colour_near(rgb, frame->width, 0, 0, kTopLeft));
  EXPECT_TRUE(testing::colour_near(rgb, frame->width, fw - 1, fh - 1, kBottomRight));
  EXPECT_TRUE(testing::colour_near(rgb, frame->width, fw - 1, 0, layout.shared_rgb));
  EXPECT_TRUE(testing::colour_near(rgb, frame->width, 0, fh - 1, layout.shared_rgb));
  // Every pixel of the picture is that monitor's: its colour, or a mark on its own corners. Luma
  // is kept per pixel, and no colour painted outside the monitor shares one of those lumas.
  const std::uint8_t own[] = {testing::luma_of(layout.shared_rgb), testing::luma_of(kTopLeft),
                              testing::luma_of(kBottomRight)};
  std::vector<unsigned long> elsewhere{kOutside};
  for (const Painted& p : layout.monitors)
    if (p.rgb != layout.shared_rgb) elsewhere.push_back(p.rgb);
  for (unsigned long c : elsewhere) ASSERT_EQ(std::count(std::begin(own), std::end(own), testing::luma_of(c)), 0) << c;
  int foreign = 0;
  for (std::uint32_t y = 0; y < frame->height; ++y)
    for (std::uint32_t x = 0; x < frame->width; ++x) {
      const std::uint8_t l = frame->i420.y[std::size_t(y) * frame->i420.y_stride + x];
      foreign += std::count(std::begin(own), std::end(own), l) == 0;
    }
  EXPECT_EQ(foreign, 0) << "pixels from outside the monitor";

  // The viewer's corners land on the monitor's corners; a position off the frame stays on it.
  struct Move {
    double x, y;
    int px, py;
  };
  const double w = frame->width, h = frame->height;
  const Move moves[] = {
      {0, 0, m.x, m.y},
      {w - 0.5, h - 0.5, m.x + m.w - 1, m.y + m.h - 1},  // the middle of the last pixel
      {w, 0, m.x + m.w - 1, m.y},                        // its right edge
      {-40, h + 40, m.x, m.y + m.h - 1},
      {w / 2, h / 2, m.x + m.w / 2, m.y + m.h / 2},
  };
  const Rect r = layout.reach;
  for (const Move& move : moves) {
    const json message{{"kind", "mouse"}, {"x", move.x}, {"y", move.y}, {"action", "move"}};
    const Point origin{frame->origin_x, frame->origin_y};
    std::optional<std::pair<int, int>> asked;
    inject_input_event_on(message, frame->width, frame->height, frame->logical_width, frame->logical_height, origin,
                          [&] { return std::make_unique<MoveRecorder>(asked); });
    EXPECT_EQ(asked, std::make_pair(move.px, move.py)) << move.x << "," << move.y;
    if (move.px < r.x || move.px >= r.x + r.w || move.py < r.y || move.py >= r.y + r.h) continue;
    inject_input_event_on(message, frame->width, frame->height, frame->logical_width, frame->logical_height, origin,
                          open_x11_input_synthesizer);
    EXPECT_EQ(xvfb->pointer(), std::make_pair(move.px, move.py)) << move.x << "," << move.y;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MonitorLayout, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnolt
