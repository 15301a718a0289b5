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

thread_local std::optional<MonitorId> cached_monitor;

std::uint32_t to_u32_saturated(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

Result<BgraPicture> capture_with_retry(ScreenCapturer& capturer, MonitorId& monitor) {
  auto picture = capturer.capture(monitor);
  if (picture.ok()) return picture;
  clear_monitor_cache();
  auto again = first_monitor(capturer);
  if (!again.ok()) return Result<BgraPicture>::failure(again.error());
  monitor = again.value();
  return capturer.capture(monitor);
}

}  // namespace

Result<MonitorId> first_monitor(ScreenCapturer& capturer) {
  if (cached_monitor) return *cached_monitor;
  auto monitors = capturer.list_monitors();
  if (!monitors.ok()) return Result<MonitorId>::failure(monitors.error());
  if (monitors.value().empty()) return Result<MonitorId>::failure("nenhum monitor");
  cached_monitor = monitors.value().front();
  return *cached_monitor;
}

void clear_monitor_cache() { cached_monitor.reset(); }

std::uint32_t logical_extent(std::uint32_t picture, std::uint32_t mode, float scale) {
  const std::uint64_t limit =
      std::min<std::uint64_t>(std::uint64_t{mode} + kLogicalSlack, std::numeric_limits<std::uint32_t>::max());
  std::uint32_t extent = picture;
  if (picture > limit)
    extent = mode;
  else if (scale > kScaleThreshold)
    extent = to_u32_saturated(std::round(static_cast<float>(picture) / scale));
  return extent == 0 ? 1 : extent;
}

std::uint32_t scaled_height(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint32_t>(std::uint64_t{height} * kMaxFrameWidth / width);
}

std::uint64_t change_key_of(const std::vector<std::uint8_t>& rgb) {
  const std::size_t n = rgb.size();
  const std::size_t step = std::max(n / kSampleDivisor, kMinSampleStep);
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < n; i += step) h = (h ^ rgb[i]) * kFnvPrime;
  return h ^ static_cast<std::uint64_t>(n);
}

CaptureResult capture_frame(ScreenCapturer& capturer, std::uint64_t& change_key) {
  auto first = first_monitor(capturer);
  if (!first.ok()) return CaptureError{first.error().text()};
  MonitorId monitor = first.value();
  auto captured = capture_with_retry(capturer, monitor);
  if (!captured.ok()) return CaptureError{captured.error().text()};
  BgraPicture& picture = captured.value();
  if (picture.pixels.size() < std::uint64_t{picture.width} * picture.height * 4)
    return CaptureError{"imagem incompleta"};

  const std::optional<float> read_scale = capturer.scale_factor(monitor);
  const float scale = read_scale && *read_scale > 1.0f ? *read_scale : 1.0f;
  const std::uint32_t mode_w = capturer.mode_width(monitor).value_or(picture.width);
  const std::uint32_t mode_h = capturer.mode_height(monitor).value_or(picture.height);

  CapturedFrame frame;
  frame.logical_width = logical_extent(picture.width, mode_w, scale);
  frame.logical_height = logical_extent(picture.height, mode_h, scale);
  frame.origin_x = capturer.origin_x(monitor).value_or(0);
  frame.origin_y = capturer.origin_y(monitor).value_or(0);

  const std::uint8_t* src = picture.pixels.data();
  std::uint32_t w = picture.width;
  std::uint32_t h = picture.height;
  std::vector<std::uint8_t> scaled;
  if (w > kMaxFrameWidth) {
    const std::uint32_t new_h = scaled_height(w, h);
    scaled.resize(std::size_t{kMaxFrameWidth} * new_h * 4);
    if (new_h > 0)
      libyuv::ARGBScale(src, static_cast<int>(w * 4), static_cast<int>(w), static_cast<int>(h), scaled.data(),
                        static_cast<int>(kMaxFrameWidth * 4), static_cast<int>(kMaxFrameWidth), static_cast<int>(new_h),
                        libyuv::kFilterNone);
    src = scaled.data();
    w = kMaxFrameWidth;
    h = new_h;
  }

  // libyuv's "ARGB" is B, G, R, A in memory and its "RAW" is R, G, B.
  frame.rgb.resize(std::size_t{w} * h * 3);
  if (!frame.rgb.empty())
    libyuv::ARGBToRAW(src, static_cast<int>(w * 4), frame.rgb.data(), static_cast<int>(w * 3), static_cast<int>(w),
                      static_cast<int>(h));
  frame.width = w;
  frame.height = h;

  const std::uint64_t previous = change_key;
  change_key = change_key_of(frame.rgb);
  if (change_key == previous) return CaptureUnchanged{};
  return frame;
}

}  // namespace varnolt
