#pragma once

#include "shell/app_context.h"

namespace varnolt {

struct WindowSizes {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool operator==(const WindowSizes&) const = default;
};

// The window's default and minimum size on a screen whose work area (the screen less its panels)
// is work_width x work_height: each no larger than the work area, so that the window opens whole
// on a small screen and can be made as small as it. A work area of unknown size (0) limits nothing.
WindowSizes fit_to_work_area(const WindowConfig& window, int work_width, int work_height);

}  // namespace varnolt
