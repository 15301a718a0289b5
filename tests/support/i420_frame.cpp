/*
 * Converts between packed RGB pictures and I420 frames with libyuv. It also checks colours with a
 * tolerance and gives the luma a capture would give a colour.
 */
#include "support/i420_frame.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <cstdlib>

namespace varnolt::testing {

CapturedFrame frame_from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                             FrameBuffers& buffers) {
  const I420Planes planes = i420_planes_in(buffers, width, height);
  const int chroma_w = int(planes.view.uv_stride);
  // libyuv's "RAW" is R, G, B in memory.
  libyuv::RAWToI420(rgb.data(), int(width * 3), planes.y, int(width), planes.u, chroma_w, planes.v, chroma_w,
                    int(width), int(height));
  CapturedFrame frame;
  frame.i420 = planes.view;
  frame.width = width;
  frame.height = height;
  frame.logical_width = width;
  frame.logical_height = height;
  return frame;
}

std::vector<std::uint8_t> rgb_from_frame(const CapturedFrame& f) {
  std::vector<std::uint8_t> rgb(std::size_t{f.width} * f.height * 3);
  libyuv::I420ToRAW(f.i420.y.data(), int(f.i420.y_stride), f.i420.u.data(), int(f.i420.uv_stride), f.i420.v.data(),
                    int(f.i420.uv_stride), rgb.data(), int(f.width * 3), int(f.width), int(f.height));
  return rgb;
}

bool colour_near(const std::vector<std::uint8_t>& rgb, std::uint32_t width, int x, int y, unsigned long expected) {
  // x and y must lie within the picture. Pixel (x, y) starts at byte (y * width + x) * 3.
  const std::uint8_t* p = &rgb[(std::size_t(y) * width + x) * 3];
  for (int c = 0; c < 3; ++c) {
    // Shifts of 16, 8 and 0 give R, G and B. For 0x336699 they give 0x33, 0x66 and 0x99, and each
    // channel may differ by up to 6.
    const int want = int(expected >> (16 - 8 * c)) & 0xff;
    if (std::abs(int(p[c]) - want) > 6) return false;
  }
  return true;
}

std::uint8_t luma_of(unsigned long rgb) {
  // A 2 x 2 block of B, G, R, X pixels, converted as a capture converts the screen.
  std::uint8_t bgrx[16];
  for (int i = 0; i < 4; ++i) {
    // libyuv's ARGB is B, G, R, A in memory, so the low byte of 0xRRGGBB comes first.
    bgrx[i * 4] = std::uint8_t(rgb);
    bgrx[i * 4 + 1] = std::uint8_t(rgb >> 8);
    bgrx[i * 4 + 2] = std::uint8_t(rgb >> 16);
    bgrx[i * 4 + 3] = 255;
  }
  std::uint8_t y[4], u = 0, v = 0;
  // A 2 x 2 block fills one chroma sample. The strides are 8 bytes for two pixels, 2 for Y and 1
  // for U and V, and all four Y values come out equal.
  libyuv::ARGBToI420(bgrx, 8, y, 2, &u, 1, &v, 1, 2, 2);
  return y[0];
}

}  // namespace varnolt::testing
