#pragma once

#include <cstdint>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/input_synthesizer.h"

namespace varnolt {

// Applies one "input" message from the relay on `input`, without flushing it.
void apply_input_event(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t screen_width, std::uint32_t screen_height, InputSynthesizer& input);

// Applies one "input" message on a synthesizer that `make` opens for this one event; every
// failure is swallowed.
void inject_input_event_on(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                           std::uint32_t screen_width, std::uint32_t screen_height,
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
  void inject(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
              std::uint32_t screen_width, std::uint32_t screen_height);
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

}  // namespace varnolt
