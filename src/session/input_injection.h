#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace varnolt {

// Applies one "input" message from the relay to this desktop; every failure is swallowed.
void inject_input_event(const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                        std::uint32_t screen_width, std::uint32_t screen_height);

}  // namespace varnolt
