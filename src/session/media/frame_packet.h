#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnolt {

// The binary relay message that carries one video frame, big-endian:
// "VNFR", codec byte, session-id length n, n bytes of session id, width, height (4 bytes each),
// for H.264 a keyframe byte, then the payload (a JPEG file, or an H.264 Annex-B byte stream).
inline constexpr std::string_view kFramePacketMagic = "VNFR";
inline constexpr std::uint8_t kFramePacketCodecJpeg = 1;
inline constexpr std::uint8_t kFramePacketCodecH264 = 2;
inline constexpr std::size_t kMaxFramePacketSessionId = 255;

// One encoded H.264 picture as the agent sends it.
struct FramePacket {
  std::string session_id;    // UTF-8, at most kMaxFramePacketSessionId bytes
  std::uint32_t width = 0;   // coded picture, even
  std::uint32_t height = 0;  // coded picture, even
  bool keyframe = false;     // IDR, I or IPMixed
  std::string payload;       // Annex-B byte stream
};

// The packet's bytes, codec H.264; nullopt when the session id is longer than 255 bytes.
std::optional<std::string> write_frame_packet(const FramePacket& packet);

// One packet as the console reads it. The views point into the message bytes.
struct FramePacketView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string_view codec;  // "jpeg" or "h264"
  bool keyframe = false;
  std::string_view payload;
};

// Checks the packet's length, magic and codec before reading any field; nullopt for a packet
// that fails a check (the console drops it without a trace). The session id is skipped unread.
std::optional<FramePacketView> read_frame_packet(std::string_view bytes);

// The "console://frame" payload of a packet: width, height, codec, keyframe, dataB64.
nlohmann::json frame_packet_event(const FramePacketView& packet);

}  // namespace varnolt
