// An "input" message of any content, injected on a recording synthesizer: never more than one
// move, two button operations and one key, and only what the message allows.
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
};

class Counter final : public varnolt::InputSynthesizer {
 public:
  explicit Counter(Counts& c) : c_(c) {}
  bool move_to(std::int32_t, std::int32_t) override { return ++c_.moves, true; }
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
  if (size < 16) return 0;
  // The first 16 bytes are the four sizes; the rest is the message text.
  std::uint32_t sizes[4];
  for (int i = 0; i < 4; ++i)
    sizes[i] = std::uint32_t{data[4 * i]} << 24 | std::uint32_t{data[4 * i + 1]} << 16 |
               std::uint32_t{data[4 * i + 2]} << 8 | data[4 * i + 3];
  const auto message = varnolt::parse_relay_json(std::string_view(reinterpret_cast<const char*>(data + 16), size - 16));
  Counts c;
  varnolt::inject_input_event_on(message, sizes[0], sizes[1], sizes[2], sizes[3],
                                 [&c] { return std::make_unique<Counter>(c); });
  check(c.moves <= 1 && c.buttons <= 2 && c.keys + c.typed <= 1);
  check(c.keys + c.typed == 0 || c.moves + c.buttons == 0);
  return 0;
}
