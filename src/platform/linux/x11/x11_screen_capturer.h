#pragma once

#include <memory>

#include "platform/screen_capturer.h"

namespace varnolt {

// Monitors as XRandR lists them on $DISPLAY, captured from the root window through XShm, or
// XGetImage where shared memory is not available. A monitor's size and origin are its XRandR
// geometry in root coordinates, which XTest takes as they are: scale factor 1.0, and the
// captured picture, the size and the origin agree whatever modes or outputs make up the
// monitor. The capturer opens its own connection, and opens a new one on the next call after
// the display went away. Use it from one thread only.
std::unique_ptr<ScreenCapturer> open_x11_screen_capturer();

}  // namespace varnolt
