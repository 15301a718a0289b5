// An "input" message of any content, injected on a recording synthesizer: never more than one
// move, two button operations and one key, only what the message allows, and a move never leaves
// the monitor.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/input/input_injection.h"
#include "session/relay/relay_protocol.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Counts {
  int moves = 0, buttons = 0, keys = 0, typed = 0;
  std::int32_t x = 0, y = 0;
};

class Counter final : public varnolt::InputSynthesizer {
 public:
  explicit Counter(Counts& c) : c_(c) {}
  bool move_to(std::int32_t x, std::int32_t y) override {
    c_.x = x, c_.y = y;
    return ++c_.moves, true;
  }
  bool press(varnolt::MouseButton) override { return ++c_.buttons, true; }
  bool release(varnolt::MouseButton) override { return ++c_.buttons, true; }
  bool click(varnolt::MouseButton) override { return ++c_.buttons, true; }
  bool click_key(varnolt::NamedKey) override { return ++c_.keys, true; }
  bool type_text(std::string_view text) override {
    check(text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80);
    return ++c_.typed, true;
  }

 private:
  Counts& c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 24) return 0;
  // The first 24 bytes are the four sizes and the monitor's origin; the rest is the message text.
  std::uint32_t words[6];
  for (int i = 0; i < 6; ++i)
    words[i] = std::uint32_t{data[4 * i]} << 24 | std::uint32_t{data[4 * i + 1]} << 16 |
               std::uint32_t{data[4 * i + 2]} << 8 | data[4 * i + 3];
  const varnolt::Point origin{static_cast<std::int32_t>(words[4]), static_cast<std::int32_t>(words[5])};
  const auto message = varnolt::parse_relay_json(std::string_view(reinterpret_cast<const char*>(data + 24), size - 24));
  Counts c;
  varnolt::inject_input_event_on(message, words[0], words[1], words[2], words[3], origin,
                                 [&c] { return std::make_unique<Counter>(c); });
  check(c.moves <= 1 && c.buttons <= 2 && c.keys + c.typed <= 1);
  check(c.keys + c.typed == 0 || c.moves + c.buttons == 0);
  // On the monitor: origin … origin + extent − 1, as far as 32 bits reach.
  auto on_monitor = [](std::int32_t v, std::uint32_t extent, std::int32_t start) {
    if (extent == 0) return true;
    const std::int64_t last = std::int64_t{start} + extent - 1;
    return v >= start && v <= std::min<std::int64_t>(last, INT32_MAX);
  };
  check(c.moves == 0 || (on_monitor(c.x, words[2], origin.x) && on_monitor(c.y, words[3], origin.y)));
  return 0;
}
