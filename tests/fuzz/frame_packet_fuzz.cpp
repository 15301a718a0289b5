// The console's frame-packet reader against a byte-by-byte reading of the same layout, and its
// page payload against the core's base64 decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/base64.h"
#include "session/media/frame_packet.h"

namespace {

// The fields read_frame_packet must report for a packet. The payload is kept as an offset into the
// input rather than as bytes, so the test can check that the reader's payload is a view into the
// same buffer.
struct Expected {
  std::uint32_t width;
  std::uint32_t height;
  std::string codec;
  bool keyframe;
  std::size_t payload_offset;
};

// Reads the layout directly. The bytes must start with "VNFR", byte 4 chooses the codec and byte 5
// gives a length n of bytes that start at offset 6. After those come the big-endian width at 6+n
// and the height at 10+n. Codec 1 is jpeg, always a keyframe, with the payload at 14+n. Codec 2 is
// h264 and needs one more byte at 14+n, whose low bit is the keyframe flag; its payload starts at
// 15+n. For example, with n = 3 a jpeg packet needs at least 17 bytes and its payload starts at
// 17.
std::optional<Expected> expected_reading(const std::string& b) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  const auto be32 = [&](std::size_t i) {
    return std::uint32_t{at(i)} << 24 | std::uint32_t{at(i + 1)} << 16 | std::uint32_t{at(i + 2)} << 8 |
           std::uint32_t{at(i + 3)};
  };
  // The first ten bytes only make bytes 4 and 5 readable. The size check against n that follows is
  // what keeps be32 inside the buffer.
  if (b.size() < 10 || b.compare(0, 4, "VNFR") != 0) return std::nullopt;
  const std::size_t n = at(5);
  if (b.size() < n + 14) return std::nullopt;
  if (at(4) == 1) return Expected{be32(6 + n), be32(10 + n), "jpeg", true, 14 + n};
  if (at(4) == 2 && b.size() >= n + 15)
    return Expected{be32(6 + n), be32(10 + n), "h264", (at(14 + n) & 1) != 0, 15 + n};
  return std::nullopt;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A heap copy of exactly the message's size, so any read past its end is caught.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const auto read = varnolt::read_frame_packet(bytes);
  const auto expected = expected_reading(bytes);
  check(read.has_value() == expected.has_value());
  if (!read) return 0;

  check(read->width == expected->width && read->height == expected->height);
  check(read->codec == expected->codec && read->keyframe == expected->keyframe);
  // Pointer equality holds only if the payload is a view into bytes rather than a copy. The size
  // check below then says it runs to the packet's end.
  check(read->payload.data() == bytes.data() + expected->payload_offset);
  check(read->payload.size() == size - expected->payload_offset);

  // The console event for the packet must have exactly five members, carry the same size, and hold
  // the payload as base64 that the core decoder turns back into the same bytes.
  const nlohmann::json event = varnolt::frame_packet_event(*read);
  check(event.size() == 5);
  check(event.at("width") == read->width && event.at("height") == read->height);
  const auto decoded = varnolt::base64_decode(event.at("dataB64").get<std::string>());
  check(decoded.has_value() && std::string(decoded->begin(), decoded->end()) == read->payload);
  return 0;
}
