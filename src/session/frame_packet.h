#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// One encoded H.264 picture as it goes to the relay in a binary message.
struct FramePacket {
  std::string session_id;    // UTF-8, at most kMaxFramePacketSessionId bytes
  std::uint32_t width = 0;   // coded picture, even
  std::uint32_t height = 0;  // coded picture, even
  bool keyframe = false;     // IDR, I or IPMixed
  std::string payload;       // Annex-B byte stream
};

inline constexpr std::size_t kMaxFramePacketSessionId = 255;
inline constexpr std::uint8_t kFramePacketCodecH264 = 2;

// The packet's bytes: "VNFR", codec 2, id length, id, big-endian width and height, keyframe
// byte, payload. nullopt when the session id is longer than 255 bytes.
std::optional<std::string> write_frame_packet(const FramePacket& packet);

}  // namespace varnolt
