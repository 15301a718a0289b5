/*
 * Builds and parses the binary frame packet that the header lays out. write_frame_packet appends
 * the magic, the H.264 codec byte, the session id with its length byte, big-endian width and
 * height, a keyframe byte and the payload. read_frame_packet checks the length it needs before
 * each read and returns views into the given bytes, so those bytes must outlive the view.
 * frame_packet_event turns such a view into JSON with a base64 payload.
 */
#include "session/media/frame_packet.h"

#include <span>

#include "base/base64.h"

namespace varnolt {
namespace {

// Most significant byte first; each cast keeps the low 8 bits, so 1280 (0x500) goes out as 00 00
// 05 00.
void put_u32_be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Unsigned, so a byte of 0x80 or more is not sign-extended when be32_at shifts it; the caller
// checks that the offset is in range.
std::uint8_t byte_at(std::string_view bytes, std::size_t offset) { return static_cast<std::uint8_t>(bytes[offset]); }

std::uint32_t be32_at(std::string_view bytes, std::size_t offset) {
  return (std::uint32_t{byte_at(bytes, offset)} << 24) | (std::uint32_t{byte_at(bytes, offset + 1)} << 16) |
         (std::uint32_t{byte_at(bytes, offset + 2)} << 8) | std::uint32_t{byte_at(bytes, offset + 3)};
}

}  // namespace

std::optional<std::string> write_frame_packet(const FramePacket& packet) {
  const auto n = packet.session_id.size();
  // The id's length must fit the single length byte.
  if (n > kMaxFramePacketSessionId) return std::nullopt;
  std::string out;
  // 15 bytes of header: 4 magic, codec, length, 4 width, 4 height, keyframe.
  out.reserve(15 + n + packet.payload.size());
  out.append(kFramePacketMagic);
  out.push_back(static_cast<char>(kFramePacketCodecH264));
  out.push_back(static_cast<char>(n));
  out.append(packet.session_id);
  put_u32_be(out, packet.width);
  put_u32_be(out, packet.height);
  out.push_back(packet.keyframe ? 1 : 0);
  out.append(packet.payload);
  return out;
}

std::optional<FramePacketView> read_frame_packet(std::string_view bytes) {
  const std::size_t length = bytes.size();
  // The first check makes the codec byte at 4 and the length byte at 5 readable.
  if (length < 10 || bytes.substr(0, 4) != kFramePacketMagic) return std::nullopt;
  const std::size_t n = byte_at(bytes, 5);
  // Width sits at 6 + n and height ends at 13 + n: with n = 3 a packet needs at least 17 bytes.
  if (length < n + 14) return std::nullopt;

  FramePacketView packet;
  const std::uint8_t codec = byte_at(bytes, 4);
  packet.width = be32_at(bytes, 6 + n);
  packet.height = be32_at(bytes, 10 + n);
  if (codec == kFramePacketCodecJpeg) {
    packet.codec = "jpeg";
    packet.keyframe = true;
    packet.payload = bytes.substr(14 + n);
  } else if (codec == kFramePacketCodecH264) {
    // H.264 adds the keyframe byte at 14 + n.
    if (length < n + 15) return std::nullopt;
    packet.codec = "h264";
    // Only the low bit counts.
    packet.keyframe = (byte_at(bytes, 14 + n) & 1) != 0;
    packet.payload = bytes.substr(15 + n);
  } else {
    return std::nullopt;
  }
  return packet;
}

nlohmann::json frame_packet_event(const FramePacketView& packet) {
  // The payload's chars are viewed as unsigned bytes, as base64_encode takes them.
  const std::span payload(reinterpret_cast<const std::uint8_t*>(packet.payload.data()), packet.payload.size());
  return {{"width", packet.width},
          {"height", packet.height},
          {"codec", packet.codec},
          {"keyframe", packet.keyframe},
          {"dataB64", base64_encode(payload)}};
}

}  // namespace varnolt
