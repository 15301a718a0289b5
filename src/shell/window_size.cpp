#include "shell/window_size.h"

#include <algorithm>

namespace varnolt {
namespace {

int at_most(int size, int limit) { return limit > 0 ? std::min(size, limit) : size; }

}  // namespace

WindowSizes fit_to_work_area(const WindowConfig& window, int work_width, int work_height) {
  return {at_most(window.width, work_width), at_most(window.height, work_height), at_most(window.min_width, work_width),
          at_most(window.min_height, work_height)};
}

}  // namespace varnolt
