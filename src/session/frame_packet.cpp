/*
 * Serialises a FramePacket into its binary relay message: a fixed header, the length-prefixed
 * session id, big-endian sizes, the keyframe byte and the payload.
 */
#include "session/frame_packet.h"

namespace varnolt {

namespace {
void put_u32_be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
}  // namespace

std::optional<std::string> write_frame_packet(const FramePacket& packet) {
  const auto n = packet.session_id.size();
  if (n > kMaxFramePacketSessionId) return std::nullopt;
  std::string out;
  // The 15 header bytes are four of magic, one codec, one id length, two four-byte sizes and one
  // keyframe byte.
  out.reserve(15 + n + packet.payload.size());
  out.append("VNFR");
  out.push_back(static_cast<char>(kFramePacketCodecH264));
  out.push_back(static_cast<char>(n));
  out.append(packet.session_id);
  put_u32_be(out, packet.width);
  put_u32_be(out, packet.height);
  out.push_back(packet.keyframe ? 1 : 0);
  out.append(packet.payload);
  return out;
}

}  // namespace varnolt
