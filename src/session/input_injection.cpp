/*
 * Defines inject_input_event with an empty body; it ignores every argument.
 */
#include "session/input_injection.h"

namespace varnolt {

void inject_input_event(const nlohmann::json&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace varnolt
