#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

class ISVCDecoder;

namespace varnolt::testing {

// OpenH264's decoder with error concealment off: a lost reference is an error, not a guess.
class H264Decoder {
 public:
  H264Decoder();  // throws std::runtime_error when the decoder cannot be made
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The decoder's state for one Annex-B access unit (0, dsErrorFree, when it decoded cleanly); a
  // picture that came out is kept as the last luma plane.
  int decode(std::string_view annex_b);

  std::vector<std::uint8_t> luma;  // width x height, rows packed
  std::uint32_t width = 0, height = 0;
  int pictures = 0;

 private:
  ISVCDecoder* decoder_ = nullptr;
};

}  // namespace varnolt::testing
