#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace varnolt {

enum class MouseButton { Left, Middle, Right };
enum class NamedKey { Tab, Return, Escape, Backspace };

// The input-synthesis facility, kept across events and used from one thread at a time. Every
// operation reports whether it was sent; a failed one leaves the object usable.
class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;
  virtual bool move_to(std::int32_t x, std::int32_t y) = 0;  // absolute screen coordinates
  virtual bool press(MouseButton button) = 0;
  virtual bool release(MouseButton button) = 0;
  virtual bool click(MouseButton button) = 0;
  virtual bool click_key(NamedKey key) = 0;
  // Produces the characters themselves, whatever the keyboard layout.
  virtual bool type_text(std::string_view text) = 0;
  // Hands what the operations so far made to the system at once; false when this object can
  // no longer send anything (its display went away), and another one has to be opened.
  virtual bool flush() { return true; }
};

// Opens a synthesizer; nullptr when it cannot be created.
using InputSynthesizerFactory = std::function<std::unique_ptr<InputSynthesizer>()>;

}  // namespace varnolt
