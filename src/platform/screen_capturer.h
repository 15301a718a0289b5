#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace varnolt {

// Identifies one monitor for as long as the system keeps it.
using MonitorId = std::uint64_t;

// A captured monitor as the capturer holds it: 4 bytes per pixel in memory order blue, green,
// red, unused; rows top to bottom, `stride` bytes apart (at least width * 4). The bytes belong
// to the capturer.
struct BgraView {
  std::span<const std::uint8_t> pixels;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A picture that owns its pixels, rows packed (stride = width * 4).
struct BgraPicture {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  BgraView view() const { return {pixels, std::size_t{width} * 4, width, height}; }
};

// What a capturer knows of a monitor's pixels since it last captured that monitor.
enum class ScreenChange {
  unknown,    // it does not track changes: only reading the picture tells
  changed,    // something may have been drawn, or the monitor was not captured since open
  unchanged,  // nothing was drawn: the picture of the last capture still holds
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
  // Cheap and without reading the picture; a successful capture() starts the next answer afresh.
  virtual ScreenChange change_since_capture(MonitorId) { return ScreenChange::unknown; }
  // The monitor's current picture, valid until the next capture() or the capturer's end; fails
  // when the monitor is gone or cannot be read.
  virtual Result<BgraView> capture(MonitorId monitor) = 0;
};

}  // namespace varnolt
