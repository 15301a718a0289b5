#pragma once

#include "platform/desktop.h"

namespace varnolt {

// This desktop through X11 on $DISPLAY: XRandR and XShm capture, XTest input.
Desktop x11_desktop();

}  // namespace varnolt
