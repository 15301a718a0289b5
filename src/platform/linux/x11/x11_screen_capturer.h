#pragma once

#include <memory>

#include "platform/screen_capturer.h"

namespace varnolt {

// Monitors as XRandR lists them on $DISPLAY, captured from the root window through XShm, or
// XGetImage where shared memory is not available. Scale factor 1.0: XTest takes physical
// pixels. The capturer opens its own connection, and opens a new one on the next call after
// the display went away. Use it from one thread only.
std::unique_ptr<ScreenCapturer> open_x11_screen_capturer();

}  // namespace varnolt
