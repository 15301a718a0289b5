#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnolt {

inline constexpr std::size_t kMaxTechnicianChars = 64;

// The technician's name as the user is shown it: control characters removed, at most
// kMaxTechnicianChars characters, then "…" when there were more. Invalid UTF-8 shows as U+FFFD.
std::string technician_name_to_show(std::string_view name);

}  // namespace varnolt
