/*
 * Tests read_frame_packet on packets built by packet(): a four-byte magic, a codec byte, an id
 * length n, the id, and big-endian width and height, n + 14 bytes in all. In the cases jpeg's
 * payload follows the height, while h264 needs one more byte, a keyframe flag, before its payload.
 * An accepted packet is checked through the JSON dump of frame_packet_event, and every prefix of a
 * valid packet is fed in to check that truncation is refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/media/frame_packet.h"

namespace varnolt {
namespace {

using namespace std::string_literals;

// "VNFR", codec, n, session id, width and height big-endian, then whatever follows.
std::string packet(char codec, const std::string& session, std::uint32_t width, std::uint32_t height,
                   const std::string& rest) {
  // The id length is a single byte, so ids longer than 255 bytes cannot be built here.
  std::string p = "VNFR"s + codec + static_cast<char>(session.size()) + session;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) p += static_cast<char>((v >> shift) & 0xFF);
  return p + rest;
}

struct ReaderCase {
  const char* name;
  std::string bytes;
  const char* event;  // the dumped "console://frame" payload, or nullptr for a dropped packet
};

TEST(FramePacketReader, ChecksEveryLengthMagicAndCodecBeforeReading) {
  const std::string id255(255, 's');
  // Codec 1 reads as jpeg and 2 as h264, and 0, 3 and 255 are refused. Flag bytes 1 and 3 give
  // keyframe true, 0 and 2 give false, and both jpeg cases report true without a flag byte.
  const ReaderCase cases[] = {
      {"empty", "", nullptr},
      {"nine bytes", "VNFR\x02\x00\x00\x00\x00"s, nullptr},
      {"bad magic", packet(2, "abc", 16, 16, "\x01\x00\x00\x00\x01"s).replace(3, 1, "X"), nullptr},
      {"ten bytes, header cut short", "VNFR\x01\x00\x00\x00\x00\x10"s, nullptr},
      {"one byte short of n + 14", packet(1, "abc", 16, 16, "").substr(0, 16), nullptr},
      {"huge n on a short message", "VNFR\x02\xFF\x00\x00\x00\x10\x00\x00\x00\x10\x01xxxx"s, nullptr},
      {"codec 0", packet(0, "", 16, 16, "\x01payload"), nullptr},
      {"codec 3", packet(3, "", 16, 16, "\x01payload"), nullptr},
      {"codec 255", packet('\xFF', "", 16, 16, "\x01payload"), nullptr},
      {"h264 of exactly n + 14 bytes", packet(2, "abc", 16, 16, ""), nullptr},
      {"jpeg of exactly n + 14 bytes", packet(1, "abc", 1280, 720, ""),
       R"({"codec":"jpeg","dataB64":"","height":720,"keyframe":true,"width":1280})"},
      {"jpeg payload starts right after the height", packet(1, "", 2, 4, "\xFF\xD8\xFF"),
       R"({"codec":"jpeg","dataB64":"/9j/","height":4,"keyframe":true,"width":2})"},
      {"h264 of exactly n + 15 bytes", packet(2, "abc", 1280, 720, "\x01"),
       R"({"codec":"h264","dataB64":"","height":720,"keyframe":true,"width":1280})"},
      {"h264 keyframe byte 3 is a keyframe", packet(2, "abc", 1280, 720, "\x03\x00\x00\x00\x01\x67"s),
       R"({"codec":"h264","dataB64":"AAAAAWc=","height":720,"keyframe":true,"width":1280})"},
      {"h264 keyframe byte 2 is not", packet(2, "abc", 1280, 720, "\x02\x00\x00\x01"s),
       R"({"codec":"h264","dataB64":"AAAB","height":720,"keyframe":false,"width":1280})"},
      {"session id of 255 bytes", packet(2, id255, 16, 16, "\x00\x41\x42"s),
       R"({"codec":"h264","dataB64":"QUI=","height":16,"keyframe":false,"width":16})"},
      {"widths use all 32 bits", packet(2, "", 0xFFFFFFFFu, 0x80000001u, "\x01z"),
       R"({"codec":"h264","dataB64":"eg==","height":2147483649,"keyframe":true,"width":4294967295})"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly the message's size, so a read past its end shows under the sanitizers.
    const std::string bytes(c.bytes);
    auto read = read_frame_packet(bytes);
    if (!c.event) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(frame_packet_event(*read).dump(), c.event);
  }
}

TEST(FramePacketReader, EveryTruncationOfAGoodPacketIsSafe) {
  const std::string whole = packet(2, "session-1", 1920, 1080, "\x01\x00\x00\x00\x01\x67\x42"s);
  for (std::size_t len = 0; len < whole.size(); ++len) {
    const std::string cut = whole.substr(0, len);
    auto read = read_frame_packet(cut);
    // With n = 9 a packet needs n + 15 = 24 bytes, which is the whole 30-byte packet less its 6
    // payload bytes.
    EXPECT_EQ(read.has_value(), len >= whole.size() - 6) << "length " << len;
  }
}

}  // namespace
}  // namespace varnolt
