/*
 * Checks how inject_input_event_on and InputInjector turn a message's JSON into pointer and key
 * operations. Each test gives them a synthesizer factory whose synthesizers log every call as
 * text, then compares the logs. A mouse event scales its x and y from frame size to screen size,
 * keeps them on the screen, adds the monitor's origin, then presses, releases or clicks; a key
 * event types one character or sends one of four named keys. Malformed messages, failing
 * operations, a null synthesizer and a throwing factory end quietly. The InputInjector tests check
 * that one synthesizer serves many events, that a failed flush leads to a fresh one and one rerun,
 * and where held buttons are released.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "session/input/input_injection.h"

namespace varnolt {
namespace {

using nlohmann::json;

// Any button other than Left and Middle is logged as right.
const char* name(MouseButton b) {
  return b == MouseButton::Left ? "left" : b == MouseButton::Middle ? "middle" : "right";
}

// Records every operation as text; `fail` makes every operation report failure.
class Recorder final : public InputSynthesizer {
 public:
  // A failing recorder still appends each operation before returning false, so the log shows
  // everything that was attempted.
  Recorder(std::vector<std::string>& log, bool fail) : log_(log), fail_(fail) {}
  bool move_to(std::int32_t x, std::int32_t y) override {
    return add("move " + std::to_string(x) + " " + std::to_string(y));
  }
  bool press(MouseButton b) override { return add(std::string("press ") + name(b)); }
  bool release(MouseButton b) override { return add(std::string("release ") + name(b)); }
  bool click(MouseButton b) override { return add(std::string("click ") + name(b)); }
  bool click_key(NamedKey k) override {
    // The table is indexed by the enumerator's value, so it must list names in NamedKey's order;
    // the key test expects Enter to arrive as Return.
    const char* names[] = {"Tab", "Return", "Escape", "Backspace"};
    return add(std::string("key ") + names[static_cast<int>(k)]);
  }
  bool type_text(std::string_view t) override { return add("type " + std::string(t)); }

 private:
  bool add(std::string op) {
    log_.push_back(std::move(op));
    return !fail_;
  }
  std::vector<std::string>& log_;
  bool fail_;
};

std::vector<std::string> inject(const json& message, std::uint32_t fw = 1280, std::uint32_t fh = 720,
                                std::uint32_t sw = 1920, std::uint32_t sh = 1080, bool fail = false,
                                Point origin = {}) {
  std::vector<std::string> log;
  inject_input_event_on(message, fw, fh, sw, sh, origin, [&] { return std::make_unique<Recorder>(log, fail); });
  return log;
}

using Ops = std::vector<std::string>;

TEST(InputInjection, CoordinateMapping) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::uint32_t screen, frame;
    std::int32_t expected;
  };
  // After scaling, results round half away from zero (100.5 to 101, -0.5 to -1). A zero frame or
  // screen size leaves the value unscaled, values beyond 32 bits saturate at the int32 limits, and
  // NaN gives 0. Example: 1279.5 * 1920 / 1280 = 1919.25, which rounds to 1919.
  const Case cases[] = {
      {640, 1920, 1280, 960},
      {360, 1080, 720, 540},
      {1279.5, 1920, 1280, 1919},
      {0, 1080, 720, 0},
      {100.5, 1280, 1280, 101},
      {-0.5, 1280, 1280, -1},
      {640, 1920, 0, 640},
      {640, 0, 1280, 640},
      {1e12, 1920, 1280, 2147483647},
      {-1e12, 1920, 1280, -2147483647 - 1},
      {nan, 1920, 1280, 0},
      {inf, 1920, 1280, 2147483647},
      {-inf, 0, 0, -2147483647 - 1},
      // multiplication first: 1920 * 41 / 1280 is 61.5 exactly, 1920 * (41 / 1280) a little less
      {41, 1920, 1280, 62},
  };
  for (const auto& c : cases) EXPECT_EQ(map_input_coordinate(c.v, c.screen, c.frame), c.expected) << c.v;
}

TEST(InputInjection, MouseEvents) {
  struct Case {
    json message;
    Ops ops;
  };
  // A missing button, or an unknown or differently cased one, gives left. An action other than the
  // exact lowercase move, down, up or dbl, or none at all, only moves. A coordinate that is not a
  // number skips the move but the action still runs. A kind of Mouse, a number or none does
  // nothing.
  const Case cases[] = {
      {{{"kind", "mouse"}, {"x", 640}, {"y", 360}, {"action", "move"}}, {"move 960 540"}},
      {{{"kind", "mouse"}, {"x", 1279.5}, {"y", 0}, {"action", "down"}}, {"move 1919 0", "press left"}},
      {{{"kind", "mouse"}, {"x", 10}, {"y", 10}, {"button", "right"}, {"action", "up"}},
       {"move 15 15", "release right"}},
      {{{"kind", "mouse"}, {"x", 10}, {"y", 10}, {"button", "middle"}, {"action", "dbl"}},
       {"move 15 15", "click middle", "click middle"}},
      {{{"kind", "mouse"}, {"x", 10}, {"y", 10}, {"button", "Right"}, {"action", "down"}},
       {"move 15 15", "press left"}},
      {{{"kind", "mouse"}, {"x", "10"}, {"y", 10}, {"action", "down"}}, {"press left"}},
      {{{"kind", "mouse"}, {"y", 10}, {"button", 3}, {"action", "up"}}, {"release left"}},
      {{{"kind", "mouse"}, {"x", -5}, {"y", 18446744073709551615u}}, {"move 0 1079"}},  // kept on the screen
      {{{"kind", "mouse"}, {"x", 1}, {"y", 1}, {"action", "DOWN"}}, {"move 2 2"}},
      {{{"kind", "mouse"}, {"x", 1}, {"y", 1}, {"action", true}}, {"move 2 2"}},
      {{{"kind", "mouse"}}, {}},
      {{{"kind", "Mouse"}, {"x", 1}, {"y", 1}, {"action", "down"}}, {}},
      {{{"kind", 1}, {"x", 1}, {"y", 1}, {"action", "down"}}, {}},
      {{{"x", 1}, {"y", 1}, {"action", "down"}}, {}},
  };
  // Trace of the clamping case: x of -5 scales to -7.5 and is kept at 0, and the largest unsigned
  // 64-bit y is kept at 1079, the screen's last row.
  for (const auto& c : cases) EXPECT_EQ(inject(c.message), c.ops) << c.message.dump();
}

TEST(InputInjection, PointerStaysOnTheCapturedMonitorAtItsOrigin) {
  struct Case {
    double x, y;
    std::uint32_t fw, fh, sw, sh;
    Point origin;
    const char* move;
  };
  // The point is scaled, kept inside the monitor's own width and height, and only then shifted by
  // its origin. With origin (1920, 200), the frame point (1279.5, 719.5) becomes 1919 + 1920 =
  // 3839 and 1079 + 200 = 1279. In the 32-bit case, x is kept at 1919, and adding 2147483000
  // saturates at 2147483647, while y is kept at 0 before the origin makes it -2147483000.
  const Case cases[] = {
      // a 1280 x 800 panel to the right of a 1920 x 1080 screen, shown at its own size
      {0, 0, 1280, 800, 1280, 800, {1920, 0}, "move 1920 0"},
      {1279.5, 799.5, 1280, 800, 1280, 800, {1920, 0}, "move 3199 799"},  // 1280 and 800 are off the panel
      {1280, 800, 1280, 800, 1280, 800, {1920, 0}, "move 3199 799"},
      {-30, 900, 1280, 800, 1280, 800, {1920, 0}, "move 1920 799"},
      // a 1920 x 1080 monitor at (1920, 200), shown 1280 x 720
      {0, 0, 1280, 720, 1920, 1080, {1920, 200}, "move 1920 200"},
      {1279.5, 719.5, 1280, 720, 1920, 1080, {1920, 200}, "move 3839 1279"},
      {640, 360, 1280, 720, 1920, 1080, {1920, 200}, "move 2880 740"},
      // a 3840 x 1080 monitor (two outputs, or one scaled), shown 1280 x 360
      {1279.5, 359.5, 1280, 360, 3840, 1080, {0, 0}, "move 3839 1079"},
      // no known size: unmapped and not limited, but still moved by the origin
      {640, 10, 0, 0, 0, 0, {100, 50}, "move 740 60"},
      // 32 bits are never exceeded
      {1e12, -1e12, 1280, 720, 1920, 1080, {2147483000, -2147483000}, "move 2147483647 -2147483000"},
      {1e12, 1e12, 0, 0, 0, 0, {5, 5}, "move 2147483647 2147483647"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inject({{"kind", "mouse"}, {"x", c.x}, {"y", c.y}, {"action", "move"}}, c.fw, c.fh, c.sw, c.sh, false,
                     c.origin),
              Ops{c.move})
        << c.x << "," << c.y << " at " << c.origin.x << "," << c.origin.y;
}

TEST(InputInjection, KeyEvents) {
  struct Case {
    json key;
    Ops ops;
  };
  // Only the one-byte texts shown and the exact names Tab, Enter, Escape and Backspace produce an
  // operation, with Enter sent as Return. Other casing, other key names, longer texts, empty text
  // and non-text keys do nothing.
  const Case cases[] = {
      {"a", {"type a"}},
      {"A", {"type A"}},
      {"7", {"type 7"}},
      {" ", {"type  "}},
      {"Tab", {"key Tab"}},
      {"Enter", {"key Return"}},
      {"Escape", {"key Escape"}},
      {"Backspace", {"key Backspace"}},
      {"enter", {}},
      {"ArrowLeft", {}},
      {"Shift", {}},
      {"F5", {}},
      {"\xc3\xa7", {}},
      {"", {}},
      {std::string(100000, 'k'), {}},
      {65, {}},
      {nullptr, {}},
      {json::array({"a"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inject({{"kind", "key"}, {"key", c.key}}), c.ops) << c.key.dump();
  EXPECT_EQ(inject({{"kind", "key"}}), Ops{});
  // A key event ignores the mouse fields, so no move or press comes with the typed text.
  EXPECT_EQ(inject({{"kind", "key"}, {"key", "a"}, {"x", 1}, {"y", 1}, {"action", "down"}}), Ops{"type a"});
}

TEST(InputInjection, BadMessagesAndFailuresNeverStopTheRest) {
  // Anything that is not an object, and an object with no kind, gives no operation.
  for (const json& m : {json(nullptr), json(5), json("mouse"), json::array({"kind", "mouse"}), json::object()})
    EXPECT_EQ(inject(m), Ops{}) << m.dump();
  // Every operation fails: the event still runs to its end.
  EXPECT_EQ(inject({{"kind", "mouse"}, {"x", 1}, {"y", 1}, {"action", "dbl"}}, 1280, 720, 1920, 1080, true),
            (Ops{"move 2 2", "click left", "click left"}));
  // No synthesizer: nothing happens, nothing escapes.
  inject_input_event_on({{"kind", "key"}, {"key", "a"}}, 1, 1, 1, 1, {}, [] { return nullptr; });
  // If the factory's exception escaped inject_input_event_on, this test would fail.
  inject_input_event_on({{"kind", "key"}, {"key", "a"}}, 1, 1, 1, 1, {},
                        []() -> std::unique_ptr<InputSynthesizer> { throw std::runtime_error("x"); });
}

// A synthesizer of an InputInjector: logs its operations under its number; one whose display
// went away (its number in `lost`) still takes calls, but its flush reports it.
struct Opened {
  std::vector<std::string> log;
  // Counts factory calls that produced a synthesizer; each new one takes the next number, starting
  // at 1.
  int opens = 0;
  std::set<int> lost;
};

class Numbered final : public InputSynthesizer {
 public:
  Numbered(Opened& o, int number) : o_(o), number_(number) {}
  bool move_to(std::int32_t x, std::int32_t y) override {
    return add("move " + std::to_string(x) + " " + std::to_string(y));
  }
  bool press(MouseButton b) override { return add(std::string("press ") + name(b)); }
  bool release(MouseButton b) override { return add(std::string("release ") + name(b)); }
  bool click(MouseButton b) override { return add(std::string("click ") + name(b)); }
  bool click_key(NamedKey) override { return add("key"); }
  bool type_text(std::string_view t) override { return add("type " + std::string(t)); }
  // Every event ends with a flush. Returning false here is how a synthesizer tells the injector
  // its display is gone, while its other operations keep reporting success.
  bool flush() override {
    add("flush");
    return !o_.lost.contains(number_);
  }

 private:
  bool add(std::string op) {
    o_.log.push_back(std::to_string(number_) + ": " + op);
    return true;
  }
  Opened& o_;
  int number_;
};

TEST(InputInjector, KeepsOneSynthesizerAndReplacesItWhenItsDisplayWentAway) {
  Opened o;
  InputInjector injector(
      [&o]() -> std::unique_ptr<InputSynthesizer> { return std::make_unique<Numbered>(o, ++o.opens); });
  const json move = {{"kind", "mouse"}, {"x", 10}, {"y", 20}, {"action", "move"}};
  const json down = {{"kind", "mouse"}, {"x", 10}, {"y", 20}, {"action", "down"}};
  injector.inject(move, 100, 100, 100, 100, Point{});
  injector.inject(down, 100, 100, 100, 100, Point{});
  // Both events ran on synthesizer 1, so the injector keeps one synthesizer between events.
  EXPECT_EQ(o.opens, 1);
  // The display of the kept one goes away: the event that finds it so runs again on a new one,
  // which the events after it keep using.
  o.lost = {1};
  // This move runs on 1, whose flush fails, so it runs again on a new synthesizer 2 and flushes
  // there; the next move goes straight to 2.
  injector.inject(move, 100, 100, 100, 100, Point{});
  injector.inject(move, 100, 100, 100, 100, Point{});
  // The left press happened on synthesizer 1, yet its release goes to 2, so held buttons are
  // tracked by the injector across the replacement.
  injector.release_held();
  EXPECT_EQ(o.opens, 2);
  EXPECT_EQ(o.log,
            (Ops{"1: move 10 20", "1: flush", "1: move 10 20", "1: press left", "1: flush", "1: move 10 20", "1: flush",
                 "2: move 10 20", "2: flush", "2: move 10 20", "2: flush", "2: release left", "2: flush"}));
}

TEST(InputInjector, AnEventThatFindsNoDisplayTriesAgainOnTheNext) {
  Opened o;
  bool display = false;
  InputInjector injector([&]() -> std::unique_ptr<InputSynthesizer> {
    if (!display) return nullptr;
    return std::make_unique<Numbered>(o, ++o.opens);
  });
  const json key = {{"kind", "key"}, {"key", "a"}};
  // With no display the factory returns null and nothing is logged or counted; the factory is
  // asked again on the next event.
  injector.inject(key, 1, 1, 1, 1, Point{});
  // A new one that cannot send either: each event tries once more, no more.
  display = true;
  o.lost = {1, 2};
  // Synthesizer 1 flushes as lost, 2 is opened for the single rerun and fails too, and the event
  // stops there.
  injector.inject(key, 1, 1, 1, 1, Point{});
  EXPECT_EQ(o.opens, 2);
  // The next event opens 3 rather than reusing 2, whose flush had failed.
  injector.inject(key, 1, 1, 1, 1, Point{});
  EXPECT_EQ(o.opens, 3);
  EXPECT_EQ(o.log, (Ops{"1: type a", "1: flush", "2: type a", "2: flush", "3: type a", "3: flush"}));
}

}  // namespace
}  // namespace varnolt
