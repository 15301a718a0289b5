#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/latest_channel.h"
#include "core/app_state.h"
#include "core/outgoing_message.h"
#include "platform/desktop.h"
#include "session/media/capture_frame.h"
#include "session/media/h264_encoder.h"

namespace varnolt {

// The frame channel carries whole FramePacket bytes, newest only. The capture loop sends only
// when the writer has taken the previous packet, so no coded picture is ever replaced.
using FrameSender = LatestSender<std::string>;
using FrameReceiver = LatestReceiver<std::string>;

struct CaptureLoopInputs {
  std::shared_ptr<std::atomic<bool>> running;
  SharedCell<bool> sharing;
  SharedCell<std::optional<std::string>> active_session;
  SharedCell<Size> frame_size;
  SharedCell<Size> screen_size;
  FrameSender frames;
  OutgoingSender queue;
  SharedCell<Point> screen_origin = make_cell<Point>();  // written with screen_size
};

inline constexpr std::chrono::milliseconds kCapturePeriod{66};
inline constexpr std::uint64_t kKeepaliveSpacingMs = 800;
// A screen that stays still this long after a predicted picture is sent once more as an IDR
// picture, so that a viewer that lost the stream gets the still screen back. Longer than a text
// cursor's blink, which would otherwise make an IDR picture of every blink.
inline constexpr std::chrono::milliseconds kStillRefreshDelay{700};

// Blocking; runs on a thread of its own and returns once it reads the running flag as false.
// Captures with a capturer that `open` makes on this thread, encodes with OpenH264 and uses the
// system clocks.
void capture_loop(CaptureLoopInputs inputs, const ScreenCapturerFactory& open);

// What the loop drives: capture, encoder, clocks and sleep; tests put fakes in their place. All
// are called on the loop's thread. The capture writes its frame into the loop's buffers, which
// are kept from frame to frame.
struct CaptureLoopLayers {
  std::function<CaptureResult(std::uint64_t& change_key, FrameBuffers& buffers)> capture;
  // `taken`: when the pass that captured the frame began, on the monotonic clock below.
  std::function<std::optional<std::string>(std::optional<EncoderState>& state, const std::string& session_id,
                                           const CapturedFrame& frame, bool force_keyframe,
                                           std::chrono::steady_clock::time_point taken)>
      encode;
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::uint64_t()> wall_clock_ms;  // milliseconds since the Unix epoch, 0 before it
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};

void capture_loop(CaptureLoopInputs inputs, CaptureLoopLayers layers);

// The system clock in whole milliseconds since the Unix epoch; 0 when it reads before it.
std::uint64_t wall_clock_ms();

}  // namespace varnolt
