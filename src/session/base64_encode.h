#pragma once

#include <string>
#include <string_view>

namespace varnolt {

// Standard base64 alphabet with "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace varnolt
