#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/screen_capturer.h"

namespace varnolt {

// A picture in I420 (BT.601 limited range, one chroma sample per 2 x 2 block of pixels): Y is
// width x height, U and V (width + 1) / 2 x (height + 1) / 2; rows top to bottom, each plane's
// rows `stride` bytes apart.
struct I420View {
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t y_stride = 0;
  std::uint32_t uv_stride = 0;
};

// A changed screen picture, scaled to at most kMaxFrameWidth wide. The planes belong to the
// FrameBuffers that the capture wrote (or to the test that made the frame).
struct CapturedFrame {
  I420View i420;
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

// What a capture writes, kept by the caller from frame to frame: a capture of the size of the
// one before allocates and clears nothing. A frame's planes stay valid until the next capture.
struct FrameBuffers {
  std::vector<std::uint8_t> scaled;  // two rows of B, G, R, X, kMaxFrameWidth wide, for wider monitors
  std::vector<std::uint8_t> i420;    // Y, U and V planes, packed, one after the other
};

inline constexpr std::uint32_t kMaxFrameWidth = 1280;

// The planes of a width x height picture in `buffers.i420`, sized for it: where to write them,
// and the view a frame carries.
struct I420Planes {
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  I420View view;
};
I420Planes i420_planes_in(FrameBuffers& buffers, std::uint32_t width, std::uint32_t height);

// This thread's chosen monitor: the cached one, else the first that the capturer lists
// (then cached). "nenhum monitor" when the list is empty; an empty list is not cached.
Result<MonitorId> first_monitor(ScreenCapturer& capturer);
void clear_monitor_cache();

// Captures the first monitor once (retrying once with a fresh monitor after a failure) into
// `buffers`. Where the capturer tracks changes, a monitor with nothing drawn on it is not read
// (unchanged) unless `change_key` is 0, and one drawn on is a new frame; otherwise the sampled key
// of the converted picture, compared with `change_key`, decides. A read replaces `change_key`; an
// error leaves it as it was.
CaptureResult capture_frame(ScreenCapturer& capturer, std::uint64_t& change_key, FrameBuffers& buffers);

// --- Steps of capture_frame, exposed for tests ------------------------------------------------

// Logical size along one axis from the picture size, the monitor's mode size and its scale.
std::uint32_t logical_extent(std::uint32_t picture, std::uint32_t mode, float scale);
// Height of a picture W wide once scaled to kMaxFrameWidth (W > kMaxFrameWidth).
std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height);
// Sampled FNV-1a key of a byte buffer (capture_frame keys the frame's I420 planes).
std::uint64_t change_key_of(std::span<const std::uint8_t> bytes);

}  // namespace varnolt
