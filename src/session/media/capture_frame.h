#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/screen_capturer.h"

namespace varnolt {

// A changed screen picture, scaled to at most kMaxFrameWidth wide.
struct CapturedFrame {
  std::vector<std::uint8_t> rgb;  // R, G, B per pixel, rows packed; width * height * 3 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t logical_width = 1;  // screen size in the coordinates that input injection uses
  std::uint32_t logical_height = 1;
  std::int32_t origin_x = 0;  // the monitor's top-left corner in those coordinates
  std::int32_t origin_y = 0;
};

struct CaptureUnchanged {};
struct CaptureError {
  std::string text;
};
using CaptureResult = std::variant<CaptureError, CaptureUnchanged, CapturedFrame>;

inline constexpr std::uint32_t kMaxFrameWidth = 1280;

// This thread's chosen monitor: the cached one, else the first that the capturer lists
// (then cached). "nenhum monitor" when the list is empty; an empty list is not cached.
Result<MonitorId> first_monitor(ScreenCapturer& capturer);
void clear_monitor_cache();

// Captures the first monitor once (retrying once with a fresh monitor after a failure) and
// compares its sampled key with `change_key`, which it replaces on success; an error leaves
// `change_key` as it was.
CaptureResult capture_frame(ScreenCapturer& capturer, std::uint64_t& change_key);

// --- Steps of capture_frame, exposed for tests ------------------------------------------------

// Logical size along one axis from the picture size, the monitor's mode size and its scale.
std::uint32_t logical_extent(std::uint32_t picture, std::uint32_t mode, float scale);
// Height of a picture W wide once scaled to kMaxFrameWidth (W > kMaxFrameWidth).
std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height);
// Sampled FNV-1a key of an RGB buffer.
std::uint64_t change_key_of(const std::vector<std::uint8_t>& rgb);

}  // namespace varnolt
