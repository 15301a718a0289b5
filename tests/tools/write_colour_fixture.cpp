// Writes H.264 frame events of flat colours for the page tests, as the agent makes them:
//
//   write_colour_fixture OUT.json
//
// "screens": for each screen size, a screen of four flat quarters (red, green, blue, magenta)
// captured by capture_frame (scaled to at most 1280 wide, converted to I420) and encoded by
// encode_frame. "steps": pictures of one width and two heights, 1920 x 1080, 1920 x 1200 and
// 1920 x 1080 again, coded by one encoder state, each an IDR picture. Every entry holds the
// "console://frame" payload, the coded size and, for each quarter, its colour and the rectangle
// of the coded picture well inside it.

#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/media/capture_frame.h"
#include "session/media/frame_packet.h"
#include "session/media/h264_encoder.h"
#include "support/i420_frame.h"

namespace {

using varnolt::BgraPicture;
using varnolt::BgraView;
using varnolt::MonitorId;
using varnolt::Result;

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kQuarters[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 0, 255}};

// Quarters top-left, top-right, bottom-left, bottom-right; `shift` rotates the colours.
BgraPicture screen(std::uint32_t w, std::uint32_t h, int shift = 0) {
  BgraPicture p{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgb& c = kQuarters[((y >= h / 2) * 2 + (x >= w / 2) + shift) % 4];
      std::uint8_t* px = &p.pixels[(std::size_t{y} * w + x) * 4];
      px[0] = c.b, px[1] = c.g, px[2] = c.r, px[3] = 255;
    }
  return p;
}

// One monitor showing one picture.
class PictureCapturer : public varnolt::ScreenCapturer {
 public:
  explicit PictureCapturer(const BgraPicture& picture) : picture_(picture) {}
  Result<std::vector<MonitorId>> list_monitors() override { return std::vector<MonitorId>{1}; }
  std::optional<float> scale_factor(MonitorId) override { return 1.0f; }
  std::optional<std::uint32_t> mode_width(MonitorId) override { return picture_.width; }
  std::optional<std::uint32_t> mode_height(MonitorId) override { return picture_.height; }
  std::optional<std::int32_t> origin_x(MonitorId) override { return 0; }
  std::optional<std::int32_t> origin_y(MonitorId) override { return 0; }
  Result<BgraView> capture(MonitorId) override { return picture_.view(); }

 private:
  const BgraPicture& picture_;
};

// The payload and the quarters of one packet whose source had the quarters of `shift`.
std::optional<nlohmann::json> entry(const std::string& packet, int shift) {
  const auto view = varnolt::read_frame_packet(packet);
  if (!view) return std::nullopt;
  const std::uint32_t w = view->width, h = view->height;
  nlohmann::json quarters = nlohmann::json::array();
  for (int q = 0; q < 4; ++q) {
    const std::uint32_t x0 = (q % 2) * w / 2, y0 = (q / 2) * h / 2;
    const Rgb& c = kQuarters[(q + shift) % 4];
    // The middle half of the quarter, away from the chroma and coding blocks at its edges.
    quarters.push_back({{"rgb", {c.r, c.g, c.b}},
                        {"x0", x0 + w / 8},
                        {"y0", y0 + h / 8},
                        {"x1", x0 + w * 3 / 8},
                        {"y1", y0 + h * 3 / 8}});
  }
  return nlohmann::json{
      {"event", varnolt::frame_packet_event(*view)}, {"width", w}, {"height", h}, {"quarters", quarters}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_colour_fixture OUT.json\n";
    return 2;
  }
  nlohmann::json out{{"screens", nlohmann::json::array()}, {"steps", nlohmann::json::array()}};

  for (const auto& [w, h] : {std::pair{1920u, 1080u}, std::pair{1366u, 768u}, std::pair{640u, 480u}}) {
    const BgraPicture picture = screen(w, h);
    PictureCapturer capturer(picture);
    varnolt::clear_monitor_cache();
    varnolt::FrameBuffers buffers;
    std::uint64_t key = 0;
    auto captured = varnolt::capture_frame(capturer, key, buffers);
    const auto* frame = std::get_if<varnolt::CapturedFrame>(&captured);
    std::optional<varnolt::EncoderState> state;
    const auto packet = frame ? varnolt::encode_frame(state, "colour", *frame, false) : std::nullopt;
    auto e = packet ? entry(*packet, 0) : std::nullopt;
    if (!e) {
      std::cerr << "screen " << w << "x" << h << ": no packet\n";
      return 1;
    }
    (*e)["screen"] = {w, h};
    out["screens"].push_back(*e);
  }

  std::optional<varnolt::EncoderState> state;
  int shift = 0;
  for (const std::uint32_t h : {1080u, 1200u, 1080u}) {
    const BgraPicture picture = screen(1920, h, ++shift);
    // Coded as it is, unscaled: these sizes are above the capture's 1280.
    std::vector<std::uint8_t> rgb(std::size_t{1920} * h * 3);
    for (std::size_t i = 0; i < std::size_t{1920} * h; ++i)
      for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = picture.pixels[i * 4 + 2 - c];
    const varnolt::testing::OwnedFrame owned(rgb, 1920, h);
    const auto packet = varnolt::encode_frame(state, "colour", owned.frame, true);
    auto e = packet ? entry(*packet, shift) : std::nullopt;
    if (!e) {
      std::cerr << "step 1920x" << h << ": no packet\n";
      return 1;
    }
    out["steps"].push_back(*e);
  }

  std::ofstream file(argv[1], std::ios::binary);
  file << out.dump();
  return file ? 0 : 1;
}
