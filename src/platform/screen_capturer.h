#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"

namespace varnolt {

// Identifies one monitor for as long as the system keeps it.
using MonitorId = std::uint64_t;

// A captured monitor: 4 bytes per pixel in memory order blue, green, red, unused; rows top to
// bottom, no padding (stride = width * 4).
struct BgraPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The screen-capture facility. One object per capture thread, used only from that thread.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // Monitors in the order in which the system enumerates them (possibly none).
  virtual Result<std::vector<MonitorId>> list_monitors() = 0;
  // Each of these may be unreadable (nullopt). Width and height: the monitor's current display
  // mode, measured in the pixels that capture delivers.
  virtual std::optional<float> scale_factor(MonitorId monitor) = 0;
  virtual std::optional<std::uint32_t> mode_width(MonitorId monitor) = 0;
  virtual std::optional<std::uint32_t> mode_height(MonitorId monitor) = 0;
  // The monitor's top-left corner on the desktop, in the coordinates that input synthesis takes.
  virtual std::optional<std::int32_t> origin_x(MonitorId monitor) = 0;
  virtual std::optional<std::int32_t> origin_y(MonitorId monitor) = 0;
  // The monitor's current picture; fails when the monitor is gone or cannot be read.
  virtual Result<BgraPicture> capture(MonitorId monitor) = 0;
};

}  // namespace varnolt
