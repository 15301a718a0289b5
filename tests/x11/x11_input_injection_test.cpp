// gtest ahead of Xlib, whose None and Bool macros clash with names in gtest.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_input_synthesizer.h"
#include "session/input/input_injection.h"
#include "support/xvfb.h"

namespace varnolt {
namespace {

using nlohmann::json;

// One event injected on this display through XTest, as the agent does.
void inject_input_event(const json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                        std::uint32_t screen_width, std::uint32_t screen_height) {
  // Every event goes through `inject_input_event_on` with the X11 synthesizer factory and a
  // value-initialized last-but-one argument.
  inject_input_event_on(message, frame_width, frame_height, screen_width, screen_height, {},
                        open_x11_input_synthesizer);
}

struct Seen {
  int type;          // KeyPress, ButtonPress or ButtonRelease
  unsigned detail;   // button number, or the keysym
  std::string text;  // typed text of a key
  // Only button events set x and y; key presses leave them at 0.
  int x = 0, y = 0;
};

// A full-screen window with the keyboard focus, recording what reaches it.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    d_ = XOpenDisplay(display.c_str());
    const int s = DefaultScreen(d_);
    // The window covers the whole screen from 0,0, so its event coordinates equal root
    // coordinates.
    w_ = XCreateSimpleWindow(d_, RootWindow(d_, s), 0, 0, static_cast<unsigned>(DisplayWidth(d_, s)),
                             static_cast<unsigned>(DisplayHeight(d_, s)), 0, 0, 0);
    // StructureNotifyMask is needed only so that the MapNotify waited for below arrives.
    XSelectInput(d_, w_, KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(d_, w_);
    XEvent e;
    // Focus can only be given to a viewable window, so the constructor blocks until the server
    // reports the map.
    do XNextEvent(d_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(d_, w_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  ~TestWindow() { XCloseDisplay(d_); }

  // Everything that arrived up to now (the injector has synced before returning).
  std::vector<Seen> take() {
    // The sync makes the server handle everything sent so far, so that the events it caused are
    // queued before `XPending` drains them.
    XSync(d_, False);
    std::vector<Seen> out;
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      // Refreshing here lets `XLookupString` use the keymap as changed by the spare-key test and
      // by the injector.
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type == ButtonPress || e.type == ButtonRelease)
        out.push_back({e.type, e.xbutton.button, "", e.xbutton.x, e.xbutton.y});
      if (e.type == KeyPress) {
        char buf[16] = {};
        KeySym ks = NoSymbol;
        const int n = XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
        // Modifier presses are dropped, so that a shifted "A" is recorded as one event.
        if (!IsModifierKey(ks)) out.push_back({e.type, static_cast<unsigned>(ks), std::string(buf, n)});
      }
    }
    return out;
  }
  std::pair<int, int> pointer() const {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The query returns root coordinates. Its success result is not checked.
    XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  Display* display() const { return d_; }

 private:
  Display* d_ = nullptr;
  Window w_ = 0;
};

class X11InputInjection : public ::testing::Test {
 protected:
  // One Xvfb serves the whole suite, and DISPLAY points at it. `SetUp` gives each test a new
  // focused window.
  static void SetUpTestSuite() {
    xvfb = new testing::Xvfb(1920, 1080);
    ASSERT_TRUE(xvfb->ok());
    setenv("DISPLAY", xvfb->display().c_str(), 1);
  }
  static void TearDownTestSuite() { delete xvfb; }
  void SetUp() override { window.emplace(xvfb->display()); }

  static testing::Xvfb* xvfb;
  std::optional<TestWindow> window;
};
testing::Xvfb* X11InputInjection::xvfb = nullptr;

TEST_F(X11InputInjection, PointerLandsOnTheMappedPosition) {
  struct Case {
    json x, y;
    std::uint32_t fw, fh, sw, sh;
    int px, py;
  };
  // The cases run in order, and each builds on where the previous one left the pointer. 640,360
  // scaled by 1920/1280 and 1080/720 gives 960,540. 1279.5 × 1.5 = 1919.25 lands on 1919. With a
  // frame width of 0, x stays 640 while y 10 × 1.5 becomes 15. The string x leaves the pointer
  // where the previous case put it. -1e12 ends at 0, and 5 × 1.5 = 7.5 gives 8.
  const Case cases[] = {
      {640, 360, 1280, 720, 1920, 1080, 960, 540},     {1279.5, 0, 1280, 720, 1920, 1080, 1919, 0},
      {100.5, 200, 1280, 720, 1280, 720, 101, 200},    {640, 10, 0, 720, 1920, 1080, 640, 15},
      {1e12, 1e12, 1280, 720, 1920, 1080, 1919, 1079},  // beyond the screen: the server keeps it on the edge
      {"10", 10, 1280, 720, 1920, 1080, 1919, 1079},    // no move
      {-1e12, 5, 1280, 720, 1920, 1080, 0, 8},
  };
  for (const auto& c : cases) {
    inject_input_event({{"kind", "mouse"}, {"x", c.x}, {"y", c.y}, {"action", "move"}}, c.fw, c.fh, c.sw, c.sh);
    EXPECT_EQ(window->pointer(), std::make_pair(c.px, c.py)) << c.x << "," << c.y;
  }
}

// Frame and screen are the same size here, so the sent positions land unscaled. Right is button 3
// and middle is button 2. The double click carries no position, so it happens at 110,60 and is
// expected as two press/release pairs.
TEST_F(X11InputInjection, ButtonsArePressedWhereThePointerMoved) {
  inject_input_event({{"kind", "mouse"}, {"x", 100}, {"y", 50}, {"button", "right"}, {"action", "down"}}, 1920, 1080,
                     1920, 1080);
  inject_input_event({{"kind", "mouse"}, {"x", 110}, {"y", 60}, {"button", "right"}, {"action", "up"}}, 1920, 1080,
                     1920, 1080);
  inject_input_event({{"kind", "mouse"}, {"button", "middle"}, {"action", "dbl"}}, 1920, 1080, 1920, 1080);
  auto seen = window->take();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].type, ButtonPress);
  EXPECT_EQ(seen[0].detail, 3u);
  EXPECT_EQ(std::make_pair(seen[0].x, seen[0].y), std::make_pair(100, 50));
  EXPECT_EQ(seen[1].type, ButtonRelease);
  EXPECT_EQ(seen[1].detail, 3u);
  EXPECT_EQ(std::make_pair(seen[1].x, seen[1].y), std::make_pair(110, 60));
  for (int i = 2; i < 6; ++i) {
    EXPECT_EQ(seen[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease);
    EXPECT_EQ(seen[i].detail, 2u);
  }
}

TEST_F(X11InputInjection, KeysArriveAsTheirCharacters) {
  // Eleven keys yield eight recorded presses, and the checks below require those to be the first
  // eight keys in order.
  for (const char* key : {"a", "A", "7", " ", "Enter", "Tab", "Backspace", "Escape", "ArrowLeft", "\xc3\xa7", "enter"})
    inject_input_event({{"kind", "key"}, {"key", key}}, 1920, 1080, 1920, 1080);
  auto seen = window->take();
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(seen[0].text, "a");
  EXPECT_EQ(seen[1].text, "A");
  EXPECT_EQ(seen[2].text, "7");
  EXPECT_EQ(seen[3].text, " ");
  // Named keys are checked by keysym rather than by their text.
  EXPECT_EQ(seen[4].detail, unsigned(XK_Return));
  EXPECT_EQ(seen[5].detail, unsigned(XK_Tab));
  EXPECT_EQ(seen[6].detail, unsigned(XK_BackSpace));
  EXPECT_EQ(seen[7].detail, unsigned(XK_Escape));
}

TEST_F(X11InputInjection, CharactersMissingFromTheKeymapAreTypedThroughASpareKey) {
  // Take the grave/tilde key off the keymap, as on layouts where it is a dead key.
  Display* d = window->display();
  const KeyCode grave = XKeysymToKeycode(d, XK_grave);
  ASSERT_NE(grave, 0);
  KeySym none[2] = {NoSymbol, NoSymbol};
  // Giving the keycode two NoSymbol keysyms leaves no key on the keymap that produces ` or ~.
  XChangeKeyboardMapping(d, grave, 2, none, 1);
  XSync(d, False);
  // This discards the queued events and applies the changed keymap to this connection before the
  // typing starts.
  window->take();
  for (const char* key : {"`", "~", "`", "b"}) inject_input_event({{"kind", "key"}, {"key", key}}, 1, 1, 1, 1);
  auto seen = window->take();
  std::string typed;
  // Every character must arrive as text in order, which requires the injector to bind the missing
  // ones to some other keycode.
  for (const auto& s : seen) typed += s.text;
  EXPECT_EQ(typed, "`~`b");
}

TEST_F(X11InputInjection, NoDisplayMeansNothingIsInjected) {
  // No server answers on this display number, so the injected events must go nowhere and must not
  // fail the test.
  setenv("DISPLAY", ":65000", 1);
  inject_input_event({{"kind", "mouse"}, {"x", 5}, {"y", 5}, {"action", "down"}}, 1, 1, 1, 1);
  inject_input_event({{"kind", "key"}, {"key", "a"}}, 1, 1, 1, 1);
  // DISPLAY is restored before checking, since the window's own connection was opened earlier and
  // still works.
  setenv("DISPLAY", xvfb->display().c_str(), 1);
  EXPECT_TRUE(window->take().empty());
}

// The agent's injector keeps one connection across events; when its server goes away, the next
// event lands on the server that $DISPLAY names then.
TEST(X11InputInjector, KeptConnectionIsReplacedAfterItsServerWentAway) {
  // DISPLAY is saved because the test points it at two servers in turn, and it is restored at the
  // end for the tests that run afterwards.
  const char* before = std::getenv("DISPLAY");
  const std::optional<std::string> display_before = before ? std::optional<std::string>(before) : std::nullopt;
  InputInjector injector(open_x11_input_synthesizer);
  const json move = {{"kind", "mouse"}, {"x", 300}, {"y", 200}, {"action", "move"}};
  {
    testing::Xvfb first(640, 480);
    ASSERT_TRUE(first.ok());
    setenv("DISPLAY", first.display().c_str(), 1);
    TestWindow window(first.display());
    injector.inject(move, 640, 480, 640, 480, Point{});
    EXPECT_EQ(window.pointer(), std::make_pair(300, 200));
    injector.inject({{"kind", "mouse"}, {"x", 310}, {"y", 210}, {"action", "move"}}, 640, 480, 640, 480, Point{});
    EXPECT_EQ(window.pointer(), std::make_pair(310, 210));
  }
  testing::Xvfb second(640, 480);
  ASSERT_TRUE(second.ok());
  setenv("DISPLAY", second.display().c_str(), 1);
  TestWindow window(second.display());
  // This press must reach the second server at 100,50, through a new connection opened by
  // DISPLAY's current value.
  injector.inject({{"kind", "mouse"}, {"x", 100}, {"y", 50}, {"button", "left"}, {"action", "down"}}, 640, 480, 640,
                  480, Point{});
  // Releasing held buttons sends the release for the left button that is still down, which becomes
  // the second recorded event.
  injector.release_held();
  const auto seen = window.take();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, ButtonPress);
  EXPECT_EQ(std::make_pair(seen[0].x, seen[0].y), std::make_pair(100, 50));
  EXPECT_EQ(seen[1].type, ButtonRelease);
  if (display_before) {
    setenv("DISPLAY", display_before->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
}  // namespace varnolt
