#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session/media/capture_frame.h"

class ISVCEncoder;

namespace varnolt {

struct OpenH264EncoderDeleter {
  void operator()(ISVCEncoder* encoder) const;  // Uninitialize, then WelsDestroySVCEncoder
};
using OpenH264Encoder = std::unique_ptr<ISVCEncoder, OpenH264EncoderDeleter>;

// The H.264 encoder that one share keeps from frame to frame.
struct EncoderState {
  OpenH264Encoder encoder;
  bool initialised = false;
  std::uint32_t width = 0;   // even, at least 16
  std::uint32_t height = 0;  // even, at least 16
  std::uint32_t frames_since_idr = 0;
  std::chrono::steady_clock::time_point started;  // pictures are stamped in milliseconds since then
};

inline constexpr std::uint32_t kMinEncodedSide = 16;
inline constexpr std::uint32_t kIdrInterval = 24;

// Encodes one frame into FramePacket bytes, creating, re-creating or releasing the encoder in
// `state` as needed; nullopt (the only failure signal) when no packet comes out, also when the
// rate control skipped the picture. `now` is when the frame was taken: the rate control budgets
// by these times, so successive calls must give times that do not go back. Blocking.
std::optional<std::string> encode_frame(std::optional<EncoderState>& state, const std::string& session_id,
                                        const CapturedFrame& frame, bool force_keyframe,
                                        std::chrono::steady_clock::time_point now);
// The same, taken now on the monotonic clock.
std::optional<std::string> encode_frame(std::optional<EncoderState>& state, const std::string& session_id,
                                        const CapturedFrame& frame, bool force_keyframe);

}  // namespace varnolt
