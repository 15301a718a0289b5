#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "platform/input_synthesizer.h"

namespace varnolt {

// Applies one "input" message from the relay on `input`, without flushing it. The screen is the
// captured monitor: its logical size, and its top-left corner on the desktop. A pointer position
// is mapped onto that size, kept on the monitor and moved by the origin.
void apply_input_event(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                       InputSynthesizer& input);

// Applies one "input" message like apply_input_event on a synthesizer that `make` opens for this
// one event; every failure is swallowed.
void inject_input_event_on(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                           std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                           const InputSynthesizerFactory& make);

// Injects "input" messages like inject_input_event_on, on one synthesizer kept across events
// (opening one costs a connection and round trips per event), and remembers the mouse buttons
// they leave pressed, so that the end of a session can let them go. A synthesizer that can no
// longer send is replaced by a new one, and the event that found it so runs again on that one.
// Keys are typed whole (press and release in one event) and are never left pressed. Safe from
// any thread; one event at a time.
class InputInjector {
 public:
  explicit InputInjector(InputSynthesizerFactory make) : make_(std::move(make)) {}
  // Injects only when `admitted` (if given) holds; it is asked under the same lock as the
  // injection and release_held, so a release never falls between the check and the event.
  void inject(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
              std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
              const std::function<bool()>& admitted = {});
  // Releases every button still pressed, where the pointer is; afterwards none is held.
  void release_held();

 private:
  // Runs `use` on the kept synthesizer, opened when there is none; once more on a new one when
  // the first could no longer send. Every failure is swallowed.
  template <class Use>
  void with_synthesizer(const Use& use);

  std::mutex mutex_;
  InputSynthesizerFactory make_;
  std::unique_ptr<InputSynthesizer> input_;
  std::set<MouseButton> held_;
};

// A viewer coordinate (pixels of the frame) on the logical screen: screen * v / frame, rounded
// half away from zero and limited to 32 bits; unmapped when a size is 0; NaN gives 0.
std::int32_t map_input_coordinate(double v, std::uint32_t screen, std::uint32_t frame);

// A mapped coordinate on the desktop: limited to the monitor's 0 … extent − 1 (left as it is when
// the extent is 0), plus the monitor's origin, limited to 32 bits.
std::int32_t place_on_monitor(std::int32_t v, std::uint32_t extent, std::int32_t origin);

}  // namespace varnolt
