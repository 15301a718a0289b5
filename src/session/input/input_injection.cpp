/*
 * Turns relay input messages into synthesized mouse and keyboard actions. apply_input_event
 * dispatches on kind. Mouse positions pass through map_input_coordinate and place_on_monitor to
 * land on the captured monitor. inject_input_event_on opens a synthesizer for each event.
 * InputInjector keeps one synthesizer behind a mutex, reopens it when a flush fails, and tracks
 * pressed buttons for release_held.
 */
#include "session/input/input_injection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace varnolt {

namespace {

using nlohmann::json;

const json* member(const json& message, const char* name) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(name);
  return it == message.end() ? nullptr : &*it;
}

const std::string* text_member(const json& message, const char* name) {
  const json* m = member(message, name);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<double> number_member(const json& message, const char* name) {
  const json* m = member(message, name);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

MouseButton button_of(const json& message) {
  if (const std::string* b = text_member(message, "button")) {
    if (*b == "middle") return MouseButton::Middle;
    if (*b == "right") return MouseButton::Right;
  }
  // A missing, non-string or unknown button name means the left button.
  return MouseButton::Left;
}

void inject_mouse(const json& message, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw, std::uint32_t sh,
                  Point origin, InputSynthesizer& input) {
  const auto x = number_member(message, "x");
  const auto y = number_member(message, "y");
  // The pointer moves only when both coordinates are numbers; a press or release without them
  // happens wherever the pointer already is.
  if (x && y)
    input.move_to(place_on_monitor(map_input_coordinate(*x, sw, fw), sw, origin.x),
                  place_on_monitor(map_input_coordinate(*y, sh, fh), sh, origin.y));

  const MouseButton button = button_of(message);
  const std::string* action = text_member(message, "action");
  if (!action) return;
  if (*action == "down") {
    input.press(button);
  } else if (*action == "up") {
    input.release(button);
  } else if (*action == "dbl") {
    input.click(button);
    // A double click is sent as two clicks in a row.
    input.click(button);
  }
}

void inject_key(const json& message, InputSynthesizer& input) {
  const std::string* key = text_member(message, "key");
  if (!key) return;
  // Example: key "a" is typed as text, while a longer name not listed below, such as "ArrowUp",
  // does nothing. size counts bytes, so a character of several UTF-8 bytes is also not typed.
  if (key->size() == 1) {
    input.type_text(*key);
  } else if (*key == "Tab") {
    input.click_key(NamedKey::Tab);
  } else if (*key == "Enter") {
    input.click_key(NamedKey::Return);
  } else if (*key == "Escape") {
    input.click_key(NamedKey::Escape);
  } else if (*key == "Backspace") {
    input.click_key(NamedKey::Backspace);
  }
}

}  // namespace

std::int32_t map_input_coordinate(double v, std::uint32_t screen, std::uint32_t frame) {
  // Example: v = 960 on a 1920-wide frame with a 2560-wide screen gives 2560 * 960 / 1920 = 1280.
  const double mapped = screen != 0 && frame != 0 ? double(screen) * v / double(frame) : v;
  const double rounded = std::round(mapped);
  // A NaN survives rounding and is caught here; infinities fall to the limits below, so the cast
  // only sees values within range.
  if (std::isnan(rounded)) return 0;
  if (rounded <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t place_on_monitor(std::int32_t v, std::uint32_t extent, std::int32_t origin) {
  // Widened to 64 bits so that adding the origin cannot overflow before the final clamp.
  std::int64_t p = v;
  // Example: v = 3000 on an extent of 2560 becomes 2559; with origin -2560 the result is -1.
  if (extent > 0) p = std::clamp<std::int64_t>(p, 0, std::int64_t{extent} - 1);
  p += origin;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(p, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

void apply_input_event(const json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                       InputSynthesizer& input) {
  const std::string* kind = text_member(message, "kind");
  if (!kind) return;
  if (*kind == "mouse")
    inject_mouse(message, frame_width, frame_height, screen_width, screen_height, screen_origin, input);
  if (*kind == "key") inject_key(message, input);
}

void inject_input_event_on(const json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                           std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                           const InputSynthesizerFactory& make) {
  try {
    std::unique_ptr<InputSynthesizer> input = make();
    if (!input) return;
    apply_input_event(message, frame_width, frame_height, screen_width, screen_height, screen_origin, *input);
    input->flush();
  } catch (...) {
    // Nothing is reported for an injected event.
  }
}

template <class Use>
void InputInjector::with_synthesizer(const Use& use) {
  // At most two passes. The second happens only after a flush reported failure, and it runs on a
  // freshly made synthesizer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!input_) input_ = make_();
      if (!input_) return;
      use(*input_);
      if (input_->flush()) return;
    } catch (...) {
      input_.reset();  // a synthesizer that threw is not trusted with the next event
      return;
    }
    // Its display went away: nothing of this event reached one.
    input_.reset();
  }
}

void InputInjector::inject(const json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                           std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                           const std::function<bool()>& admitted) {
  std::lock_guard lock(mutex_);
  if (admitted && !admitted()) return;
  with_synthesizer([&](InputSynthesizer& input) {
    apply_input_event(message, frame_width, frame_height, screen_width, screen_height, screen_origin, input);
  });
  const std::string* kind = text_member(message, "kind");
  const std::string* action = text_member(message, "action");
  // Buttons are recorded even when the injection failed, since with_synthesizer reports nothing
  // back.
  if (!kind || *kind != "mouse" || !action) return;
  // held_ is a set, so a repeated down is recorded once, and an up for a button that is not held
  // changes nothing.
  if (*action == "down") held_.insert(button_of(message));
  if (*action == "up") held_.erase(button_of(message));
}

void InputInjector::release_held() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return;
  with_synthesizer([&](InputSynthesizer& input) {
    for (MouseButton button : held_) input.release(button);
  });
  // Cleared whether or not the releases reached a display, so a failed release is not tried again.
  held_.clear();
}

}  // namespace varnolt
