// Writes H.264 frame events for the page tests: synthetic pictures encoded by encode_frame,
// read back by the console's frame-packet reader, each saved as the "console://frame" payload
// the page receives, together with the source picture (RGB, base64) it came from.
//
//   write_h264_fixture OUT.json
//
// Frames: 0 IDR, 1-3 P, 4 IDR (forced), 5 P. Each picture has four flat quarters and a white
// square that moves 16 px to the right per frame.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "session/media/frame_packet.h"
#include "session/media/h264_encoder.h"
#include "support/i420_frame.h"

namespace {

constexpr std::uint32_t kWidth = 320;
constexpr std::uint32_t kHeight = 240;

std::vector<std::uint8_t> picture(int index) {
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  const std::uint8_t quarters[4][3] = {{32, 96, 192}, {192, 64, 32}, {32, 160, 64}, {64, 64, 64}};
  const std::uint32_t square_x = 16 + 16 * index;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool in_square = x >= square_x && x < square_x + 48 && y >= 96 && y < 144;
      const auto& q = quarters[(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
      std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
      for (int c = 0; c < 3; ++c) p[c] = in_square ? 240 : q[c];
    }
  }
  return rgb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_h264_fixture OUT.json\n";
    return 2;
  }
  std::optional<varnolt::EncoderState> state;
  nlohmann::json frames = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) {
    const std::vector<std::uint8_t> rgb = picture(i);
    const varnolt::testing::OwnedFrame owned(rgb, kWidth, kHeight);
    const auto packet = varnolt::encode_frame(state, "fixture", owned.frame, i == 4);
    if (!packet) {
      std::cerr << "frame " << i << ": no packet\n";
      return 1;
    }
    const auto view = varnolt::read_frame_packet(*packet);
    if (!view) {
      std::cerr << "frame " << i << ": packet does not read back\n";
      return 1;
    }
    frames.push_back({{"event", varnolt::frame_packet_event(*view)},
                      {"width", kWidth},
                      {"height", kHeight},
                      {"rgbB64", varnolt::base64_encode(std::span<const std::uint8_t>(rgb))}});
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << frames.dump();
  return out ? 0 : 1;
}
