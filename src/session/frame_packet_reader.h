#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnolt {

// One binary FramePacket as the console reads it. The views point into the message bytes.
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
