#pragma once

#include <span>

namespace varnolt {

// icons/icon.png as the build stored it in the executable.
std::span<const unsigned char> window_icon_png();

}  // namespace varnolt
