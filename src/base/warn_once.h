#pragma once

#include <string_view>

namespace varnolt {

// Writes the line and a line break to standard error, the first time only: a line already
// written in this process is not written again.
void warn_once(std::string_view line);

}  // namespace varnolt
