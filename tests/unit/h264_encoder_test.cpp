/*
 * Tests encode_frame, which turns captured I420 frames into h264 frame packets and carries an
 * EncoderState between calls. The state records the coded size and the frames since the last IDR;
 * a size change gives a keyframe that starts with an SPS, and a failed encoder setup empties the
 * state. Synthetic screen-like pictures are encoded and each packet is checked three ways. parse()
 * reads the header, nal_types, sps_units and sps_colour inspect the Annex-B payload, and
 * OpenH264's decoder turns it back into planes for a PSNR comparison with the input.
 */
#include <gtest/gtest.h>

#include <libyuv/convert.h>
#include <wels/codec_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "session/media/frame_packet.h"
#include "session/media/h264_encoder.h"
#include "support/i420_frame.h"
#include "support/nal_types.h"

namespace varnolt {
namespace {

using testing::OwnedFrame;

// Screen-like test picture, packed R, G, B: a gradient background, solid panels and thin "text"
// stripes that move with `phase`.
std::vector<std::uint8_t> picture_rgb(std::uint32_t w, std::uint32_t h, std::uint32_t phase = 0) {
  std::vector<std::uint8_t> rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // Red rises with x and green with y, from 0 at the left or top edge to just under 255; blue
      // stays 128.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = 128;
      if (x > w / 4 && x < w / 2 && y > h / 4 && y < h / 2) p[0] = 250, p[1] = 250, p[2] = 250;
      // Dark stripes three rows high every 15 rows, in four of every seven columns of the right
      // half. phase moves them up that many rows: phase 1 puts them on rows 0-1 and 14-16.
      if (((y + phase) / 3) % 5 == 0 && x % 7 < 4 && x > w / 2) p[0] = 10, p[1] = 10, p[2] = 40;
    }
  return rgb;
}

// The same picture as the capture hands it to the encoder: I420 planes.
OwnedFrame picture(std::uint32_t w, std::uint32_t h, std::uint32_t phase = 0) {
  return OwnedFrame(picture_rgb(w, h, phase), w, h);
}

struct Packet {
  std::uint32_t width = 0, height = 0;
  bool keyframe = false;
  std::string id, payload;
};

// Reads by the fixed layout: codec 2 at byte 5... id length n at byte 5, width and height at 6 + n
// and 10 + n, the keyframe byte at 14 + n, where only 1 counts, and the payload from 15 + n. The
// checks are EXPECTs, so a malformed packet is reported but still parsed.
Packet parse(const std::string& bytes) {
  Packet p;
  EXPECT_GE(bytes.size(), 15u);
  EXPECT_EQ(bytes.substr(0, 4), "VNFR");
  EXPECT_EQ(bytes[4], 2);
  const std::size_t n = static_cast<unsigned char>(bytes[5]);
  p.id = bytes.substr(6, n);
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  p.width = u32(6 + n);
  p.height = u32(10 + n);
  p.keyframe = bytes[14 + n] == 1;
  p.payload = bytes.substr(15 + n);
  return p;
}

using testing::nal_types;

// OpenH264's own decoder, giving back the Y plane of each decoded picture.
class Decoder {
 public:
  Decoder() {
    WelsCreateDecoder(&dec_);
    SDecodingParam p{};
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    dec_->Initialize(&p);
  }
  ~Decoder() {
    dec_->Uninitialize();
    WelsDestroyDecoder(dec_);
  }
  // Planes Y, U, V packed without padding; empty when no picture came out.
  std::vector<std::uint8_t> decode(const std::string& payload, int& w, int& h) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    // No-delay decoding returns the picture for this very packet, so it can be compared with the
    // frame that produced it.
    auto rc = dec_->DecodeFrameNoDelay(reinterpret_cast<const unsigned char*>(payload.data()),
                                       static_cast<int>(payload.size()), planes, &info);
    // iBufferStatus 1 means a picture came out; otherwise the result is empty and w and h keep
    // their old values.
    if (rc != dsErrorFree || info.iBufferStatus != 1) return {};
    const auto& sb = info.UsrData.sSystemBuffer;
    w = sb.iWidth;
    h = sb.iHeight;
    std::vector<std::uint8_t> out;
    for (int plane = 0; plane < 3; ++plane) {
      // Chroma planes are half size both ways and share the stride at index 1; rows are copied
      // without padding, so 640 x 360 gives 230400 Y bytes, then 57600 each for U and V.
      const int pw = plane ? w / 2 : w, ph = plane ? h / 2 : h, stride = sb.iStride[plane ? 1 : 0];
      for (int y = 0; y < ph; ++y) out.insert(out.end(), planes[plane] + y * stride, planes[plane] + y * stride + pw);
    }
    return out;
  }

 private:
  ISVCDecoder* dec_ = nullptr;
};

// I420 planes, packed, of the top-left w x h pixels of a frame (w and h even).
std::vector<std::uint8_t> i420_of(const CapturedFrame& f, int w, int h) {
  std::vector<std::uint8_t> out;
  // Copies ph rows of pw bytes, each from a multiple of stride, leaving out stride padding and
  // pixels right of w.
  auto crop = [&](std::span<const std::uint8_t> plane, std::uint32_t stride, int pw, int ph) {
    for (int y = 0; y < ph; ++y)
      out.insert(out.end(), &plane[std::size_t(y) * stride], &plane[std::size_t(y) * stride + pw]);
  };
  crop(f.i420.y, f.i420.y_stride, w, h);
  crop(f.i420.u, f.i420.uv_stride, w / 2, h / 2);
  crop(f.i420.v, f.i420.uv_stride, w / 2, h / 2);
  return out;
}

// 10·log10(255² · n / squared error). A mean squared error of 1 gives about 48.1 dB, and the 38 dB
// used below allows about 10. Equal input returns 99 rather than dividing by zero.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

TEST(H264Encoder, FirstPacketHeaderAndParameterSetsAheadOfIdr) {
  std::optional<EncoderState> state;
  auto bytes = encode_frame(state, "abc", picture(1280, 720).frame, false);
  ASSERT_TRUE(bytes);
  // The 18 bytes cover the packet up to the keyframe byte: n + 15 with n = 3 for "abc".
  const unsigned char head[] = {0x56, 0x4E, 0x46, 0x52, 0x02, 0x03, 0x61, 0x62, 0x63,
                                0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x02, 0xD0, 0x01};
  ASSERT_GT(bytes->size(), sizeof head);
  EXPECT_EQ(std::memcmp(bytes->data(), head, sizeof head), 0);
  auto types = nal_types(parse(*bytes).payload);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);                                            // SPS
  EXPECT_EQ(types[1], 8);                                            // PPS
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());  // IDR slice
  EXPECT_TRUE(state && state->initialised);

  auto read = read_frame_packet(*bytes);  // the console's reader
  ASSERT_TRUE(read);
  EXPECT_EQ(read->codec, "h264");
  EXPECT_EQ(read->width, 1280u);
  EXPECT_EQ(read->height, 720u);
  EXPECT_TRUE(read->keyframe);
  EXPECT_EQ(read->payload, parse(*bytes).payload);
}

// The colour fields of an SPS's VUI (ITU-T H.264 E.1.1), read from the NAL unit with its header.
struct SpsColour {
  // full_range starts true and the code points at -1, so an SPS that never states them fails the
  // checks below.
  bool vui = false, signal_type = false, full_range = true, description = false;
  int video_format = -1, primaries = -1, transfer = -1, matrix = -1;
};

// Reads the SPS fields in order up to the VUI colour description and returns at the first part
// that is absent; rbsp.at throws if the unit ends before a field.
SpsColour sps_colour(std::string_view nal) {
  std::vector<std::uint8_t> rbsp;  // without the emulation prevention bytes
  for (std::size_t i = 1; i < nal.size(); ++i) {
    const std::size_t n = rbsp.size();
    // A 3 after two zero bytes is an emulation prevention byte and is dropped; i starts at 1 to
    // skip the NAL header.
    if (nal[i] == 3 && n >= 2 && rbsp[n - 1] == 0 && rbsp[n - 2] == 0) continue;
    rbsp.push_back(static_cast<std::uint8_t>(nal[i]));
  }
  std::size_t at = 0;
  auto bits = [&](int count) {
    std::uint32_t v = 0;
    for (int i = 0; i < count; ++i, ++at) v = (v << 1) | ((rbsp.at(at / 8) >> (7 - at % 8)) & 1);
    return v;
  };
  // Exp-Golomb: zeros are counted up to the first 1, then that many bits are read, so 1 gives 0,
  // 011 gives 2 and 00100 gives 3.
  auto ue = [&] {
    int zeros = 0;
    while (bits(1) == 0) ++zeros;
    return (1u << zeros) - 1 + bits(zeros);
  };
  SpsColour c;
  const std::uint32_t profile = bits(8);
  bits(16);  // constraint flags, level
  ue();      // seq_parameter_set_id
  // These profile_idc values carry chroma format, bit depth and scaling fields before
  // log2_max_frame_num.
  if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
      profile == 86 || profile == 118 || profile == 128) {
    if (ue() == 3) bits(1);  // chroma_format_idc, separate_colour_plane_flag
    ue();                    // bit depths
    ue();
    bits(1);
    EXPECT_EQ(bits(1), 0u) << "scaling matrices are not read here";
  }
  ue();  // log2_max_frame_num_minus4
  const std::uint32_t poc_type = ue();
  if (poc_type == 0) {
    ue();
  } else if (poc_type == 1) {
    bits(1);
    ue();  // signed, read alike
    ue();
    for (std::uint32_t n = ue(); n > 0; --n) ue();
  }
  ue();  // max_num_ref_frames
  bits(1);
  ue();  // picture size in macroblocks
  ue();
  if (bits(1) == 0) bits(1);  // frame_mbs_only_flag, mb_adaptive_frame_field_flag
  bits(1);                    // direct_8x8_inference_flag
  if (bits(1)) {              // frame cropping
    for (int i = 0; i < 4; ++i) ue();
  }
  c.vui = bits(1);
  if (!c.vui) return c;
  if (bits(1) && bits(8) == 255) bits(32);  // aspect ratio, extended
  if (bits(1)) bits(1);                     // overscan
  c.signal_type = bits(1);
  if (!c.signal_type) return c;
  c.video_format = static_cast<int>(bits(3));
  c.full_range = bits(1);
  c.description = bits(1);
  if (!c.description) return c;
  c.primaries = static_cast<int>(bits(8));
  c.transfer = static_cast<int>(bits(8));
  c.matrix = static_cast<int>(bits(8));
  return c;
}

// The SPS NAL units of an Annex-B stream, each from its header byte to the next start code.
std::vector<std::string_view> sps_units(std::string_view s) {
  std::vector<std::string_view> units;
  // i + 3 < size ensures a header byte follows each start code found.
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
    const std::size_t begin = i + 3;
    std::size_t end = s.find(std::string_view("\0\0\1", 3), begin);
    if (end == std::string_view::npos) end = s.size();
    while (end > begin && s[end - 1] == 0) --end;  // the zero of a 4-byte start code
    if ((s[begin] & 0x1f) == 7) units.push_back(s.substr(begin, end - begin));
    // With the loop's ++i the scan resumes at the header byte.
    i = begin - 1;
  }
  return units;
}

// For an HD and an SD size, the first IDR and a forced one must each carry exactly one SPS whose
// VUI states limited range.
TEST(H264Encoder, ParameterSetsSayBt601LimitedRange) {
  // The capture's conversion (BT.601 limited range); unsaid, decoders take HD pictures as BT.709.
  for (const auto& [w, h] : {std::pair{1280u, 720u}, std::pair{640u, 480u}}) {
    std::optional<EncoderState> state;
    for (int i = 0; i < 2; ++i) {
      auto bytes = encode_frame(state, "s", picture(w, h, i).frame, i == 1);
      ASSERT_TRUE(bytes);
      const std::string payload = parse(*bytes).payload;
      const auto units = sps_units(payload);
      ASSERT_EQ(units.size(), 1u) << w << "x" << h << " IDR " << i;
      const SpsColour c = sps_colour(units[0]);
      EXPECT_TRUE(c.vui && c.signal_type && c.description) << w << "x" << h;
      EXPECT_FALSE(c.full_range);
      EXPECT_EQ(c.video_format, 5);  // unspecified
      EXPECT_EQ(c.primaries, 6);     // SMPTE 170M
      EXPECT_EQ(c.transfer, 6);
      EXPECT_EQ(c.matrix, 6);
    }
  }
}

// The stripes move two rows per frame. Luma PSNR uses only the first 640 x 360 decoded bytes, the
// Y plane, and the RGB check converts the decoded planes back to rgb's packed layout.
TEST(H264Encoder, DecodedPictureMatchesInput) {
  std::optional<EncoderState> state;
  Decoder decoder;
  double worst_y = 99, worst_rgb = 99;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto rgb = picture_rgb(640, 360, i * 2);
    const OwnedFrame owned(rgb, 640, 360);
    const CapturedFrame& f = owned.frame;
    auto bytes = encode_frame(state, "s", f, false);
    ASSERT_TRUE(bytes) << "frame " << i;
    int w = 0, h = 0;
    auto yuv = decoder.decode(parse(*bytes).payload, w, h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 360);
    auto ref = i420_of(f, 640, 360);
    worst_y = std::min(worst_y, psnr(yuv.data(), ref.data(), 640 * 360));
    std::vector<std::uint8_t> back(rgb.size());
    // U starts after the 230400 Y bytes and V 57600 bytes later, at 288000, both with stride 320.
    libyuv::I420ToRAW(yuv.data(), 640, yuv.data() + 640 * 360, 320, yuv.data() + 640 * 360 * 5 / 4, 320, back.data(),
                      640 * 3, 640, 360);
    worst_rgb = std::min(worst_rgb, psnr(back.data(), rgb.data(), back.size()));
  }
  std::printf("PSNR over 6 frames, worst: luma %.2f dB, RGB after round trip %.2f dB\n", worst_y, worst_rgb);
  EXPECT_GT(worst_y, 38.0);
  EXPECT_GT(worst_rgb, 27.0);  // chroma of the thin stripes is shared by 2 x 2 blocks
}

// Frames under 16 either way, 3842 wide, or 2162 square give no packet. Odd sizes are coded one
// smaller, so 17 x 17 becomes 16 x 16, and each fresh state's packet is a keyframe.
TEST(H264Encoder, SizeRules) {
  struct Case {
    std::uint32_t w, h;
    bool packet;
    std::uint32_t coded_w, coded_h;
  };
  const Case cases[] = {
      {16, 16, true, 16, 16},       {15, 16, false, 0, 0},      {16, 15, false, 0, 0},   {17, 17, true, 16, 16},
      {1280, 719, true, 1280, 718}, {3840, 16, true, 3840, 16}, {3842, 16, false, 0, 0}, {2162, 2162, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::optional<EncoderState> state;
    auto bytes = encode_frame(state, "id", picture(c.w, c.h).frame, false);
    ASSERT_EQ(bytes.has_value(), c.packet) << c.w << "x" << c.h;
    if (!c.packet) continue;
    Packet p = parse(*bytes);
    EXPECT_EQ(p.width, c.coded_w) << c.w << "x" << c.h;
    EXPECT_EQ(p.height, c.coded_h) << c.w << "x" << c.h;
    EXPECT_TRUE(p.keyframe);
  }
}

TEST(H264Encoder, OddFrameDropsLastRowAndColumn) {
  // A 1281 x 719 frame whose last row and column are white: the decoded 1280 x 718 picture
  // matches the rest and holds none of them.
  auto rgb = picture_rgb(1281, 719);
  // Row 718 and column 1280, the last of the frame, are set to 255 in all three bytes.
  for (std::uint32_t x = 0; x < 1281; ++x) std::memset(&rgb[(std::size_t{718} * 1281 + x) * 3], 255, 3);
  for (std::uint32_t y = 0; y < 719; ++y) std::memset(&rgb[(std::size_t{y} * 1281 + 1280) * 3], 255, 3);
  const OwnedFrame owned(rgb, 1281, 719);
  const CapturedFrame& f = owned.frame;
  std::optional<EncoderState> state;
  auto bytes = encode_frame(state, "s", f, false);
  ASSERT_TRUE(bytes);
  Decoder decoder;
  int w = 0, h = 0;
  auto yuv = decoder.decode(parse(*bytes).payload, w, h);
  ASSERT_EQ(w, 1280);
  ASSERT_EQ(h, 718);
  auto ref = i420_of(f, 1280, 718);
  EXPECT_GT(psnr(yuv.data(), ref.data(), std::size_t{1280} * 718), 38.0);
}

TEST(H264Encoder, PlanesAreReadInPlaceThroughTheirStrides) {
  // The same picture twice: packed planes, and planes whose rows are padded with white. The padding
  // must not reach the coded picture.
  const OwnedFrame packed = picture(320, 240);
  const std::uint32_t pad = 40;
  // Y rows are 360 bytes apart and U and V rows 200, with 40 bytes of 255 after each row's pixels.
  std::vector<std::uint8_t> y((320 + pad) * 240, 255), u((160 + pad) * 120, 255), v((160 + pad) * 120, 255);
  for (std::size_t row = 0; row < 240; ++row) std::memcpy(&y[row * (320 + pad)], &packed.frame.i420.y[row * 320], 320);
  for (std::size_t row = 0; row < 120; ++row) {
    std::memcpy(&u[row * (160 + pad)], &packed.frame.i420.u[row * 160], 160);
    std::memcpy(&v[row * (160 + pad)], &packed.frame.i420.v[row * 160], 160);
  }
  CapturedFrame padded = packed.frame;
  padded.i420 = I420View{y, u, v, 320 + pad, 160 + pad};
  std::optional<EncoderState> state;
  auto bytes = encode_frame(state, "s", padded, false);
  ASSERT_TRUE(bytes);
  Decoder decoder;
  int w = 0, h = 0;
  auto yuv = decoder.decode(parse(*bytes).payload, w, h);
  ASSERT_EQ(w, 320);
  ASSERT_EQ(h, 240);
  const auto ref = i420_of(packed.frame, 320, 240);
  // ref holds all three planes of the unpadded source.
  EXPECT_GT(psnr(yuv.data(), ref.data(), ref.size()), 38.0);
}

// Frames 1 to 60 with 55 forced: IDRs at 1, 25 and 49, 24 apart, and at 55 though only 6 frames
// follow 49.
TEST(H264Encoder, IdrOnFirstFrameThenEvery24AndWhenForced) {
  std::optional<EncoderState> state;
  std::vector<int> keyframes;
  for (std::uint32_t i = 1; i <= 60; ++i) {
    auto bytes = encode_frame(state, "s", picture(320, 240, i).frame, i == 55);
    ASSERT_TRUE(bytes) << "frame " << i;
    const Packet p = parse(*bytes);
    if (!p.keyframe) continue;
    keyframes.push_back(static_cast<int>(i));
    // The page's decoder starts at any IDR picture: each one carries its parameter sets.
    auto types = nal_types(p.payload);
    ASSERT_GE(types.size(), 3u) << "frame " << i;
    EXPECT_EQ(types[0], 7) << "frame " << i;
    EXPECT_EQ(types[1], 8) << "frame " << i;
    EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()) << "frame " << i;
  }
  EXPECT_EQ(keyframes, (std::vector<int>{1, 25, 49, 55}));
}

TEST(H264Encoder, SizeChangeStartsNewEncoderWithIdr) {
  std::optional<EncoderState> state;
  ASSERT_TRUE(encode_frame(state, "s", picture(1280, 720).frame, false));
  auto second = encode_frame(state, "s", picture(1280, 720, 1).frame, false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(parse(*second).keyframe);
  auto resized = encode_frame(state, "s", picture(1280, 800).frame, false);
  ASSERT_TRUE(resized);
  Packet p = parse(*resized);
  EXPECT_TRUE(p.keyframe);
  EXPECT_EQ(p.height, 800u);
  EXPECT_EQ(state->height, 800u);
  EXPECT_EQ(nal_types(p.payload).front(), 7);
}

// A 256-byte id gives no packet, yet frames_since_idr reaches 2, so that frame was encoded and
// counted before the id was rejected.
TEST(H264Encoder, SessionIdLimitComesAfterTheEncode) {
  std::optional<EncoderState> state;
  auto fits = encode_frame(state, std::string(255, 'x'), picture(64, 64).frame, false);
  ASSERT_TRUE(fits);
  EXPECT_EQ(static_cast<unsigned char>((*fits)[5]), 255);
  EXPECT_EQ(parse(*fits).id, std::string(255, 'x'));
  EXPECT_EQ(fits->size(), 15 + 255 + parse(*fits).payload.size());
  EXPECT_FALSE(encode_frame(state, std::string(256, 'x'), picture(64, 64, 1).frame, false));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->frames_since_idr, 2u);
}

// After two good frames a 3900-wide frame fails and empties state; the next frame builds a new
// encoder and comes out as an IDR.
TEST(H264Encoder, FailedInitialisationReleasesEncoderAndNextFrameIsIdr) {
  std::optional<EncoderState> state;
  ASSERT_TRUE(encode_frame(state, "s", picture(320, 240).frame, false));
  ASSERT_TRUE(encode_frame(state, "s", picture(320, 240, 1).frame, false));
  EXPECT_FALSE(encode_frame(state, "s", picture(3900, 16).frame, false));
  EXPECT_FALSE(state);
  auto next = encode_frame(state, "s", picture(320, 240, 2).frame, false);
  ASSERT_TRUE(next);
  EXPECT_TRUE(parse(*next).keyframe);
}

// After one good frame, each faulty frame gives no packet and leaves frames_since_idr at 1, so it
// is not counted.
TEST(H264Encoder, ShortPlaneGivesNoPacketAndKeepsEncoder) {
  std::optional<EncoderState> state;
  ASSERT_TRUE(encode_frame(state, "s", picture(64, 64).frame, false));
  // Each plane one byte short of the whole frame, or a stride below its width; an odd width's
  // last column is not coded, but its planes must still hold it.
  for (std::uint32_t w : {64u, 65u})
    for (int fault = 0; fault < 5; ++fault) {
      OwnedFrame owned = picture(w, 64);
      I420View& p = owned.frame.i420;
      if (fault == 0) p.y = p.y.first(p.y.size() - 1);
      if (fault == 1) p.u = p.u.first(p.u.size() - 1);
      if (fault == 2) p.v = p.v.first(p.v.size() - 1);
      if (fault == 3) p.y_stride = w - 1;
      // For w = 65 the chroma width is 33, so this stride is 32.
      if (fault == 4) p.uv_stride = (w + 1) / 2 - 1;
      EXPECT_FALSE(encode_frame(state, "s", owned.frame, false)) << w << " fault " << fault;
      ASSERT_TRUE(state);
      EXPECT_EQ(state->frames_since_idr, 1u);
    }
}

}  // namespace
}  // namespace varnolt
