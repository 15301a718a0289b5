/*
 * Captures the first monitor and turns its picture into an I420 frame ready to encode.
 * capture_frame finds the monitor through a per-thread cache and skips work when the capturer
 * reports no change. After a failed capture it retries once on a refreshed monitor, then checks
 * the buffer and works out the logical size and origin. Wide pictures are scaled during
 * conversion, and a sampled hash of the planes is compared with the caller's change key. The
 * caller keeps that key and the reusable buffers between calls, and the returned planes point into
 * those buffers.
 */
#include "session/media/capture_frame.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <cmath>
#include <limits>
#include <optional>

namespace varnolt {

namespace {

constexpr std::uint32_t kLogicalSlack = 8;
constexpr float kScaleThreshold = 1.02f;
constexpr std::size_t kMinSampleStep = 17;
constexpr std::size_t kSampleDivisor = 4096;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Kept per thread, so each capturing thread holds its own monitor choice. It is cleared after a
// failed capture so that the next lookup lists the monitors again.
thread_local std::optional<MonitorId> cached_monitor;

std::uint32_t to_u32_saturated(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Example: 8 388 608 bytes of planes give a step of 2048; anything under 69 632 bytes steps by 17.
std::size_t sample_step(std::size_t n) { return std::max(n / kSampleDivisor, kMinSampleStep); }

Result<BgraView> capture_with_retry(ScreenCapturer& capturer, MonitorId& monitor) {
  auto picture = capturer.capture(monitor);
  if (picture.ok()) return picture;
  // The monitor may have gone away, so the cache is dropped and the first listed monitor is tried
  // once more; a second failure is returned as it is.
  clear_monitor_cache();
  auto again = first_monitor(capturer);
  if (!again.ok()) return Result<BgraView>::failure(again.error());
  monitor = again.value();
  return capturer.capture(monitor);
}

bool holds_whole_picture(const BgraView& p) {
  const std::uint64_t row = std::uint64_t{p.width} * 4;
  if (p.stride < row) return false;
  // The last row needs only width * 4 bytes, not a whole stride. Example: 100 x 2 pixels with
  // stride 512 need 512 + 400 = 912 bytes.
  return p.height == 0 || p.pixels.size() >= std::uint64_t{p.stride} * (p.height - 1) + row;
}

// libyuv's "ARGB" is B, G, R, A in memory; its I420 is BT.601 limited range with 2 x 2 chroma.
void bgrx_to_i420(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t rows, std::uint8_t* y,
                  std::uint8_t* u, std::uint8_t* v) {
  const std::uint32_t chroma_w = (w + 1) / 2;
  libyuv::ARGBToI420(src, static_cast<int>(stride), y, static_cast<int>(w), u, static_cast<int>(chroma_w), v,
                     static_cast<int>(chroma_w), static_cast<int>(w), static_cast<int>(rows));
}

// Scales the picture to at most kMaxFrameWidth wide and converts it to I420 into `buffers`;
// fills the frame's planes and size.
void convert_to_i420(const BgraView& picture, FrameBuffers& buffers, CapturedFrame& frame) {
  const bool scale = picture.width > kMaxFrameWidth;
  const std::uint32_t w = scale ? kMaxFrameWidth : picture.width;
  const std::uint32_t h = scale ? scaled_height(picture.width, picture.height) : picture.height;
  const I420Planes planes = i420_planes_in(buffers, w, h);
  std::uint8_t* y = planes.y;
  std::uint8_t* u = planes.u;
  std::uint8_t* v = planes.v;
  const std::size_t luma = planes.view.y.size();
  const std::uint32_t chroma_w = planes.view.uv_stride;
  frame.i420 = planes.view;
  frame.width = w;
  frame.height = h;
  // A picture with a zero side leaves the frame sized but converts nothing.
  if (luma == 0) return;
  if (!scale) {
    bgrx_to_i420(picture.pixels.data(), picture.stride, w, h, y, u, v);
    return;
  }
  // Two rows at a time: the source rows nearest to each pair of output rows are scaled into a
  // small buffer that stays in cache and converted from there; the scaled picture is never
  // written out whole.
  const std::size_t row_bytes = std::size_t{kMaxFrameWidth} * 4;
  buffers.scaled.resize(2 * row_bytes);
  auto source_row = [&](std::uint32_t r) {
    // Picks the source row under the centre of output row r. Example: 2160 source rows scaled to h
    // = 1080 give row 2 * r + 1.
    return static_cast<std::uint32_t>((2 * std::uint64_t{r} + 1) * picture.height / (2 * std::uint64_t{h}));
  };
  for (std::uint32_t r = 0; r < h; r += 2) {
    const std::uint32_t rows = std::min<std::uint32_t>(2, h - r);
    const std::uint32_t first = source_row(r);
    // gap becomes the source stride handed to ARGBScale, so its two input rows are the ones
    // nearest the two output rows.
    const std::uint32_t gap = rows == 2 ? source_row(r + 1) - first : 1;  // at least 1 row: a scale down
    libyuv::ARGBScale(picture.pixels.data() + first * picture.stride, static_cast<int>(gap * picture.stride),
                      static_cast<int>(picture.width), static_cast<int>(rows), buffers.scaled.data(),
                      static_cast<int>(row_bytes), static_cast<int>(w), static_cast<int>(rows), libyuv::kFilterNone);
    // Each pass fills two luma rows and one chroma row; on an odd height the last pass fills one
    // of each.
    bgrx_to_i420(buffers.scaled.data(), row_bytes, w, rows, y + std::size_t{r} * w, u + std::size_t{r / 2} * chroma_w,
                 v + std::size_t{r / 2} * chroma_w);
  }
}

}  // namespace

I420Planes i420_planes_in(FrameBuffers& buffers, std::uint32_t width, std::uint32_t height) {
  const std::size_t luma = std::size_t{width} * height;
  const std::uint32_t chroma_w = (width + 1) / 2;
  // Example: 1366 x 767 gives 1 047 722 luma bytes and chroma planes of 683 x 384 each.
  const std::size_t chroma = std::size_t{chroma_w} * ((height + 1) / 2);
  buffers.i420.resize(luma + 2 * chroma);
  std::uint8_t* y = buffers.i420.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  return {y, u, v, I420View{{y, luma}, {u, chroma}, {v, chroma}, width, chroma_w}};
}

Result<MonitorId> first_monitor(ScreenCapturer& capturer) {
  if (cached_monitor) return *cached_monitor;
  auto monitors = capturer.list_monitors();
  if (!monitors.ok()) return Result<MonitorId>::failure(monitors.error());
  // An empty list is an error and is not cached, so the next call lists the monitors again.
  if (monitors.value().empty()) return Result<MonitorId>::failure("nenhum monitor");
  cached_monitor = monitors.value().front();
  return *cached_monitor;
}

void clear_monitor_cache() { cached_monitor.reset(); }

std::uint32_t logical_extent(std::uint32_t picture, std::uint32_t mode, float scale) {
  const std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{mode} + kLogicalSlack, std::numeric_limits<std::uint32_t>::max());
  std::uint32_t extent = picture;
  // Example: picture 5120, mode 2560 and scale 2 give 2560 through the first branch. Picture 2560,
  // mode 2560 and scale 1.5 give round(1706.67) = 1707.
  if (picture > limit)
    extent = mode;
  else if (scale > kScaleThreshold)
    extent = to_u32_saturated(std::round(static_cast<float>(picture) / scale));
  return extent == 0 ? 1 : extent;
}

std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height) {
  // From convert_to_i420 the width is above kMaxFrameWidth, so it is never 0 there.
  return static_cast<std::uint32_t>(std::uint64_t{height} * kMaxFrameWidth / width);
}

std::uint64_t change_key_of(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t step = sample_step(n);
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; i += step) h = (h ^ bytes[i]) * kFnvPrime;
  // Mixing in the length separates buffers of different sizes whose sampled bytes happen to match.
  return h ^ static_cast<std::uint64_t>(n);
}

CaptureResult capture_frame(ScreenCapturer& capturer, std::uint64_t& change_key, FrameBuffers& buffers) {
  auto first = first_monitor(capturer);
  if (!first.ok()) return CaptureError{first.error().text()};
  MonitorId monitor = first.value();
  // Nothing drawn since the last read: that picture, and the key taken from it, still hold.
  const ScreenChange change = capturer.change_since_capture(monitor);
  // A key of 0 forces a capture even when the capturer reports no change.
  if (change == ScreenChange::unchanged && change_key != 0) return CaptureUnchanged{};
  auto captured = capture_with_retry(capturer, monitor);
  if (!captured.ok()) return CaptureError{captured.error().text()};
  const BgraView& picture = captured.value();
  if (!holds_whole_picture(picture)) return CaptureError{"imagem incompleta"};

  const std::optional<float> read_scale = capturer.scale_factor(monitor);
  const float scale = read_scale && *read_scale > 1.0f ? *read_scale : 1.0f;
  const std::uint32_t mode_w = capturer.mode_width(monitor).value_or(picture.width);
  const std::uint32_t mode_h = capturer.mode_height(monitor).value_or(picture.height);

  CapturedFrame frame;
  frame.logical_width = logical_extent(picture.width, mode_w, scale);
  frame.logical_height = logical_extent(picture.height, mode_h, scale);
  frame.origin_x = capturer.origin_x(monitor).value_or(0);
  frame.origin_y = capturer.origin_y(monitor).value_or(0);
  convert_to_i420(picture, buffers, frame);

  // Keyed over the converted planes, still in cache, as they will be coded. Where the capturer saw
  // a drawing, the frame is new even when no sampled byte changed.
  const std::uint64_t previous = change_key;
  change_key = change_key_of(buffers.i420);
  // An equal key skips the frame only when the capturer did not report a change; the key is
  // updated either way.
  if (change_key == previous && change != ScreenChange::changed) return CaptureUnchanged{};
  return frame;
}

}  // namespace varnolt
