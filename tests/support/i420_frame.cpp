#include "support/i420_frame.h"

#include <libyuv/convert.h>

namespace varnolt::testing {

CapturedFrame frame_from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                             FrameBuffers& buffers) {
  const std::size_t luma = std::size_t{width} * height;
  const std::uint32_t chroma_w = (width + 1) / 2;
  const std::size_t chroma = std::size_t{chroma_w} * ((height + 1) / 2);
  buffers.i420.resize(luma + 2 * chroma);
  std::uint8_t* y = buffers.i420.data();
  std::uint8_t* u = y + luma;
  std::uint8_t* v = u + chroma;
  // libyuv's "RAW" is R, G, B in memory.
  libyuv::RAWToI420(rgb.data(), int(width * 3), y, int(width), u, int(chroma_w), v, int(chroma_w), int(width),
                    int(height));
  CapturedFrame frame;
  frame.i420 = I420View{{y, luma}, {u, chroma}, {v, chroma}, width, chroma_w};
  frame.width = width;
  frame.height = height;
  frame.logical_width = width;
  frame.logical_height = height;
  return frame;
}

}  // namespace varnolt::testing
