#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "platform/input_synthesizer.h"

namespace varnolt {

// Applies one "input" message from the relay on the synthesizer that `make` gives for this one
// event; every failure is swallowed.
void inject_input_event_on(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                           std::uint32_t screen_width, std::uint32_t screen_height,
                           const InputSynthesizerFactory& make);

// A viewer coordinate (pixels of the frame) on the logical screen: screen * v / frame, rounded
// half away from zero and limited to 32 bits; unmapped when a size is 0; NaN gives 0.
std::int32_t map_input_coordinate(double v, std::uint32_t screen, std::uint32_t frame);

}  // namespace varnolt
