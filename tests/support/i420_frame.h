#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "session/media/capture_frame.h"

namespace varnolt::testing {

// Converts a picture of packed R, G, B bytes (rows top to bottom, width * 3 bytes each) to I420
// in `buffers`, as a capture converts the screen, and returns the frame over those planes; its
// logical size is the picture's.
CapturedFrame frame_from_rgb(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height,
                             FrameBuffers& buffers);

// A frame's pixels back in packed R, G, B (the I420 round trip is close, not exact).
std::vector<std::uint8_t> rgb_from_frame(const CapturedFrame& frame);

// Whether the colour at (x, y) of packed R, G, B pixels `width` wide is within 6 of `expected`
// (0xRRGGBB) in each channel.
bool colour_near(const std::vector<std::uint8_t>& rgb, std::uint32_t width, int x, int y, unsigned long expected);

// The Y value that a capture gives a pixel of colour `rgb` (0xRRGGBB).
std::uint8_t luma_of(unsigned long rgb);

// A frame together with the planes it points at. Movable (the planes move with it), not copyable.
struct OwnedFrame {
  OwnedFrame(std::span<const std::uint8_t> rgb, std::uint32_t width, std::uint32_t height)
      : frame(frame_from_rgb(rgb, width, height, buffers)) {}
  OwnedFrame(OwnedFrame&&) = default;
  OwnedFrame(const OwnedFrame&) = delete;
  OwnedFrame& operator=(const OwnedFrame&) = delete;

  FrameBuffers buffers;
  CapturedFrame frame;
};

}  // namespace varnolt::testing
