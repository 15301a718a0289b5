#include <gtest/gtest.h>

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <thread>
#include <utility>

#include "session/media/capture_frame.h"

namespace varnolt {
namespace {

struct FakeMonitor {
  BgraPicture picture;
  std::optional<float> scale;
  std::optional<std::uint32_t> mode_w, mode_h;
  std::optional<std::int32_t> origin_x = std::nullopt, origin_y = std::nullopt;
};

BgraPicture solid(std::uint32_t w, std::uint32_t h, std::uint8_t b = 10, std::uint8_t g = 20, std::uint8_t r = 30) {
  BgraPicture p{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::size_t i = 0; i < p.pixels.size(); i += 4) {
    p.pixels[i] = b;
    p.pixels[i + 1] = g;
    p.pixels[i + 2] = r;
    p.pixels[i + 3] = 255;
  }
  return p;
}

class FakeCapturer : public ScreenCapturer {
 public:
  std::vector<MonitorId> order;
  std::map<MonitorId, FakeMonitor> monitors;
  std::optional<std::string> list_error;
  std::deque<std::string> capture_errors;  // failures handed out before any capture succeeds
  int lists = 0;
  std::vector<MonitorId> captured;
  ScreenChange change = ScreenChange::unknown;  // what change_since_capture answers

  void add(MonitorId id, FakeMonitor m) {
    order.push_back(id);
    monitors[id] = std::move(m);
  }
  Result<std::vector<MonitorId>> list_monitors() override {
    ++lists;
    if (list_error) return Result<std::vector<MonitorId>>::failure(*list_error);
    return order;
  }
  std::optional<float> scale_factor(MonitorId id) override { return monitors.at(id).scale; }
  std::optional<std::uint32_t> mode_width(MonitorId id) override { return monitors.at(id).mode_w; }
  std::optional<std::uint32_t> mode_height(MonitorId id) override { return monitors.at(id).mode_h; }
  std::optional<std::int32_t> origin_x(MonitorId id) override { return monitors.at(id).origin_x; }
  std::optional<std::int32_t> origin_y(MonitorId id) override { return monitors.at(id).origin_y; }
  ScreenChange change_since_capture(MonitorId) override { return change; }
  Result<BgraView> capture(MonitorId id) override {
    captured.push_back(id);
    if (!capture_errors.empty()) {
      auto e = capture_errors.front();
      capture_errors.pop_front();
      return Result<BgraView>::failure(e);
    }
    auto it = monitors.find(id);
    if (it == monitors.end()) return Result<BgraView>::failure("monitor gone");
    return it->second.picture.view();
  }
};

class CaptureFrame : public ::testing::Test {
 protected:
  void SetUp() override { clear_monitor_cache(); }
  void TearDown() override { clear_monitor_cache(); }
  CaptureResult capture(std::uint64_t& key) { return capture_frame(fake, key, buffers); }
  FakeCapturer fake;
  FrameBuffers buffers;
};

TEST_F(CaptureFrame, LogicalSizeAndScaling) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> mode_w, mode_h;
    std::optional<float> scale;
    std::uint32_t logical_w, logical_h, frame_w, frame_h;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 1.5f, 1280, 720, 1280, 720},
      {2560, 1440, 2560, 1440, 1.0f, 2560, 1440, 1280, 720},
      {1366, 768, 1366, 768, 1.0f, 1366, 768, 1280, 719},
      {1920, 1080, 1920, 1080, 1.01f, 1920, 1080, 1280, 720},
      {3000, 1440, 2560, 1440, 1.5f, 2560, 960, 1280, 614},
      {2568, 1440, 2560, 1440, 1.0f, 2568, 1440, 1280, 717},
      {2569, 1440, 2560, 1440, 1.0f, 2560, 1440, 1280, 717},
      {1920, 1080, std::nullopt, std::nullopt, 2.0f, 960, 540, 1280, 720},
      {1920, 1080, 1920, 1080, std::nullopt, 1920, 1080, 1280, 720},
      {1920, 1080, 1920, 1080, nan, 1920, 1080, 1280, 720},
      {1920, 1080, 1920, 1080, 0.5f, 1920, 1080, 1280, 720},
      {1280, 1024, 1280, 1024, 1.0f, 1280, 1024, 1280, 1024},
      {5, 3, 5, 3, 2.0f, 3, 2, 5, 3},          // 2.5 and 1.5 round away from zero
      {1, 1, 1, 1, 3.0f, 1, 1, 1, 1},          // 0.33 rounds to 0, which becomes 1
      {1, 1, 0, 0, 1.0f, 1, 1, 1, 1},          // mode 0, picture within the slack
      {100, 100, 0, 0, 1.0f, 1, 1, 100, 100},  // beyond the slack of a 0 mode: 0, then 1
  };
  for (const auto& c : cases) {
    clear_monitor_cache();
    FakeCapturer f;
    f.add(1, {solid(c.w, c.h), c.scale, c.mode_w, c.mode_h});
    std::uint64_t key = 0;
    auto result = capture_frame(f, key, buffers);
    auto* frame = std::get_if<CapturedFrame>(&result);
    ASSERT_NE(frame, nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(frame->logical_width, c.logical_w) << c.w << "x" << c.h;
    EXPECT_EQ(frame->logical_height, c.logical_h) << c.w << "x" << c.h;
    EXPECT_EQ(frame->width, c.frame_w) << c.w << "x" << c.h;
    EXPECT_EQ(frame->height, c.frame_h) << c.w << "x" << c.h;
    const std::size_t chroma = std::size_t{(c.frame_w + 1) / 2} * ((c.frame_h + 1) / 2);
    EXPECT_EQ(frame->i420.y.size(), std::size_t{c.frame_w} * c.frame_h);
    EXPECT_EQ(frame->i420.y_stride, c.frame_w);
    EXPECT_EQ(frame->i420.u.size(), chroma);
    EXPECT_EQ(frame->i420.v.size(), chroma);
    EXPECT_EQ(frame->i420.uv_stride, (c.frame_w + 1) / 2);
  }
}

TEST_F(CaptureFrame, ExtremeSizesSaturate) {
  EXPECT_EQ(logical_extent(4294967295u, 4294967295u, 1.0f), 4294967295u);  // slack limited, no wrap
  EXPECT_EQ(scaled_height(4000000000u, 4000000000u), 1280u);               // no 32-bit overflow
  EXPECT_EQ(scaled_height(2000000u, 1u), 0u);
}

// Luma of one B, G, R pixel as the capture converts it (BT.601 limited range).
std::uint8_t luma_of(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const std::uint8_t px[2 * 2 * 4] = {b, g, r, 255, b, g, r, 255, b, g, r, 255, b, g, r, 255};
  std::uint8_t y[4], u, v;
  libyuv::ARGBToI420(px, 8, y, 2, &u, 1, &v, 1, 2, 2);
  return y[0];
}

TEST_F(CaptureFrame, PixelsAreNearestNeighbourAndBlueGreenRedInMemory) {
  // Columns alternate between two colours; a filter would blend them, nearest neighbour never does.
  BgraPicture p = solid(2560, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 1; x < 2560; x += 2) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * 2560 + x) * 4];
      px[0] = 200, px[1] = 100, px[2] = 0;
    }
  fake.add(1, {p, 1.0f, 2560, 4});
  std::uint64_t key = 0;
  auto frame = std::get<CapturedFrame>(capture(key));
  ASSERT_EQ(frame.width, 1280u);
  ASSERT_EQ(frame.height, 2u);
  // Read with the channels swapped, the colours would give other lumas.
  const std::uint8_t first = luma_of(10, 20, 30), second = luma_of(200, 100, 0);
  ASSERT_NE(first, luma_of(30, 20, 10));
  ASSERT_NE(second, luma_of(0, 100, 200));
  for (std::size_t i = 0; i < frame.i420.y.size(); ++i)
    ASSERT_TRUE(frame.i420.y[i] == first || frame.i420.y[i] == second) << "pixel " << i;
}

// U and V of a 2 x 2 block of one B, G, R colour, as the capture converts it.
std::pair<std::uint8_t, std::uint8_t> chroma_of(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  const std::uint8_t px[2 * 2 * 4] = {b, g, r, 255, b, g, r, 255, b, g, r, 255, b, g, r, 255};
  std::uint8_t y[4], u, v;
  libyuv::ARGBToI420(px, 8, y, 2, &u, 1, &v, 1, 2, 2);
  return {u, v};
}

TEST_F(CaptureFrame, OddWidthsKeepEachChromaRowInItsPlace) {
  // Each pair of columns has a colour of its own, the last column of an odd width its own too:
  // a chroma row written with another stride than (w + 1) / 2 puts the samples of one row into
  // the next and shifts every row below.
  auto colour = [](std::uint32_t pair) {
    return std::array<std::uint8_t, 3>{std::uint8_t(pair * 37 + 20), std::uint8_t(pair * 91 + 5),
                                       std::uint8_t(255 - pair * 53)};
  };
  for (const auto& [w, h] : {std::pair{1279u, 5u}, std::pair{17u, 6u}, std::pair{1001u, 3u}}) {
    clear_monitor_cache();
    BgraPicture p = solid(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        std::copy_n(colour(x / 2).data(), 3, &p.pixels[(std::size_t{y} * w + x) * 4]);
    FakeCapturer f;
    f.add(1, {p, 1.0f, w, h});
    std::uint64_t key = 0;
    auto frame = std::get<CapturedFrame>(capture_frame(f, key, buffers));
    ASSERT_EQ(frame.width, w);
    const std::uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    ASSERT_EQ(frame.i420.uv_stride, cw);
    int wrong = 0;
    for (std::uint32_t cy = 0; cy < ch; ++cy)
      for (std::uint32_t cx = 0; cx < cw; ++cx) {
        const auto c = colour(cx);
        const auto [u, v] = chroma_of(c[0], c[1], c[2]);
        const std::size_t at = std::size_t{cy} * cw + cx;
        if (frame.i420.u[at] != u || frame.i420.v[at] != v) {
          if (++wrong <= 3)
            ADD_FAILURE() << w << "x" << h << " chroma (" << cx << "," << cy << "): U " << int(frame.i420.u[at])
                          << " V " << int(frame.i420.v[at]) << ", want " << int(u) << " " << int(v);
        }
      }
    EXPECT_EQ(wrong, 0) << w << "x" << h;
  }
}

TEST_F(CaptureFrame, PaddedRowsAreReadInPlace) {
  // A picture whose rows are 16 bytes longer than its pixels, the padding full of noise: the
  // frame and its key are those of the packed picture.
  const BgraPicture packed = solid(40, 20, 1, 2, 3);
  std::vector<std::uint8_t> padded(std::size_t{40 * 4 + 16} * 20, 0xa5);
  for (std::size_t y = 0; y < 20; ++y) std::copy_n(&packed.pixels[y * 160], 160, &padded[y * 176]);
  const BgraView view{padded, 176, 40, 20};

  struct PaddedCapturer : FakeCapturer {
    BgraView view;
    Result<BgraView> capture(MonitorId) override { return view; }
  } padded_capturer;
  padded_capturer.add(1, {packed, 1.0f, 40, 20});
  padded_capturer.view = view;
  std::uint64_t key = 0;
  FrameBuffers other;
  auto from_padded = std::get<CapturedFrame>(capture_frame(padded_capturer, key, other));
  clear_monitor_cache();
  fake.add(1, {packed, 1.0f, 40, 20});
  std::uint64_t packed_key = 0;
  auto from_packed = std::get<CapturedFrame>(capture(packed_key));
  EXPECT_EQ(key, packed_key);
  EXPECT_TRUE(std::ranges::equal(from_padded.i420.y, from_packed.i420.y));
  EXPECT_TRUE(std::ranges::equal(from_padded.i420.u, from_packed.i420.u));
  EXPECT_TRUE(std::ranges::equal(from_padded.i420.v, from_packed.i420.v));
}

TEST_F(CaptureFrame, ChangeKeySamplesWithStep17OrNOver4096) {
  // FNV-1a 64 of the one byte "a" is 0xaf63dc4c8601ec8c; the key is XORed with the length.
  EXPECT_EQ(change_key_of(std::vector<std::uint8_t>{'a'}), 0xaf63dc4c8601ec8cull ^ 1);
  for (std::size_t n : {std::size_t{73727}, std::size_t{73728}}) {
    const std::size_t step = n == 73727 ? 17 : 18, other = n == 73727 ? 18 : 17;
    std::vector<std::uint8_t> base(n, 7);
    const auto key = change_key_of(base);
    auto sampled = base, skipped = base;
    sampled[step] ^= 1;
    skipped[other] ^= 1;
    EXPECT_NE(change_key_of(sampled), key) << n;
    EXPECT_EQ(change_key_of(skipped), key) << n;
  }
  EXPECT_NE(change_key_of(std::vector<std::uint8_t>(51, 0)), change_key_of(std::vector<std::uint8_t>(54, 0)));
}

TEST_F(CaptureFrame, StillScreenIsUnchangedUntilTheKeyIsReset) {
  fake.add(1, {solid(64, 32), 1.0f, 64, 32});
  std::uint64_t key = 0;
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture(key)));
  const auto first_key = key;
  EXPECT_NE(first_key, 0u);
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture(key)));
  EXPECT_EQ(key, first_key);
  fake.monitors[1].picture = solid(64, 32, 10, 20, 40);  // a change that the I420 planes keep
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture(key)));
  key = 0;
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture(key)));
}

// A capturer that tracks changes spares the read of a still screen, except after the caller reset
// its key; one that saw a drawing makes a new frame even where no sampled byte changed.
TEST_F(CaptureFrame, ChangeTrackingDecidesBeforeTheKey) {
  struct Case {
    ScreenChange change;
    bool key_reset;       // the caller's key is 0 (a new share)
    bool sampled_change;  // a byte that the key samples changed since the last capture
    bool unsampled_change;
    bool read, frame;
  };
  const Case cases[] = {
      {ScreenChange::unknown, false, false, false, true, false},
      {ScreenChange::unknown, false, false, true, true, false},  // the sampled key's blind spot
      {ScreenChange::unknown, false, true, false, true, true},
      {ScreenChange::unknown, true, false, false, true, true},
      {ScreenChange::unchanged, false, false, false, false, false},
      {ScreenChange::unchanged, true, false, false, true, true},
      {ScreenChange::changed, false, false, false, true, true},  // drawn over with the same pixels
      {ScreenChange::changed, false, false, true, true, true},
      {ScreenChange::changed, false, true, false, true, true},
  };
  for (const auto& c : cases) {
    clear_monitor_cache();
    FakeCapturer f;
    f.add(1, {solid(64, 32), 1.0f, 64, 32});
    std::uint64_t key = 0;
    ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(f, key, buffers)));
    const std::uint64_t first_key = key;
    // The 3,072 bytes of the 64 x 32 frame's planes are sampled every 17th: luma 17 is, and so is
    // pixel (17, 0); pixel (1, 0) and its chroma block are not.
    auto whiten = [&](int x) { std::fill_n(&f.monitors[1].picture.pixels[std::size_t(x) * 4], 3, 255); };
    if (c.sampled_change) whiten(17);
    if (c.unsampled_change) whiten(1);
    if (c.key_reset) key = 0;
    f.change = c.change;
    const auto result = capture_frame(f, key, buffers);
    const std::string name = std::to_string(int(c.change)) + (c.key_reset ? " reset" : "") +
                             (c.sampled_change ? " sampled" : "") + (c.unsampled_change ? " unsampled" : "");
    EXPECT_EQ(f.captured.size(), c.read ? 2u : 1u) << name;
    EXPECT_EQ(std::holds_alternative<CapturedFrame>(result), c.frame) << name;
    EXPECT_EQ(std::holds_alternative<CaptureUnchanged>(result), !c.frame) << name;
    if (!c.read && !c.key_reset) {
      EXPECT_EQ(key, first_key) << name;
    }
  }
}

TEST_F(CaptureFrame, MonitorChoiceIsCachedPerThread) {
  fake.add(7, {solid(32, 32), 1.0f, 32, 32});
  fake.add(3, {solid(64, 64), 1.0f, 64, 64});
  std::uint64_t key = 0;
  capture(key);
  capture(key);
  EXPECT_EQ(fake.lists, 1);
  EXPECT_EQ(fake.captured, (std::vector<MonitorId>{7, 7}));
  std::thread([&] {
    FakeCapturer other;
    other.add(9, {solid(16, 16), 1.0f, 16, 16});
    EXPECT_EQ(first_monitor(other).value(), 9u);  // this thread has a cache of its own
  }).join();
  EXPECT_EQ(first_monitor(fake).value(), 7u);
}

TEST_F(CaptureFrame, NoMonitorIsNotCached) {
  std::uint64_t key = 5;
  for (int i = 0; i < 2; ++i) {
    auto result = capture(key);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
    EXPECT_EQ(std::get<CaptureError>(result).text, "nenhum monitor");
  }
  EXPECT_EQ(key, 5u);
  fake.add(4, {solid(32, 32), 1.0f, 32, 32});
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture(key)));
  EXPECT_EQ(fake.lists, 3);
}

TEST_F(CaptureFrame, ListingFailureIsPassedOn) {
  fake.list_error = "RandR indisponível";
  std::uint64_t key = 0;
  auto result = capture(key);
  EXPECT_EQ(std::get<CaptureError>(result).text, "RandR indisponível");
}

TEST_F(CaptureFrame, VanishedMonitorIsReplacedByTheNewFirstOne) {
  fake.add(1, {solid(32, 32), 1.0f, 32, 32});
  fake.add(2, {solid(48, 48), 1.0f, 48, 48});
  std::uint64_t key = 0;
  capture(key);
  fake.order.erase(fake.order.begin());
  fake.monitors.erase(1);
  auto result = capture(key);
  auto* frame = std::get_if<CapturedFrame>(&result);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->width, 48u);
  EXPECT_EQ(fake.captured, (std::vector<MonitorId>{1, 1, 2}));
  EXPECT_EQ(first_monitor(fake).value(), 2u);
}

TEST_F(CaptureFrame, OriginIsTheCapturedMonitorsCorner) {
  // A panel to the right of a screen, listed first; an unreadable origin counts as the corner.
  fake.add(1, {solid(32, 32), 1.0f, 32, 32, 1920, 300});
  fake.add(2, {solid(48, 48), 1.0f, 48, 48, std::nullopt, std::nullopt});
  std::uint64_t key = 0;
  auto first = std::get<CapturedFrame>(capture(key));
  EXPECT_EQ(std::make_pair(first.origin_x, first.origin_y), std::make_pair(1920, 300));
  // The panel goes: the frame of its replacement carries the replacement's origin.
  fake.order.erase(fake.order.begin());
  fake.monitors.erase(1);
  auto second = std::get<CapturedFrame>(capture(key));
  EXPECT_EQ(second.width, 48u);
  EXPECT_EQ(std::make_pair(second.origin_x, second.origin_y), std::make_pair(0, 0));
}

TEST_F(CaptureFrame, TwoFailuresGiveTheSecondErrorAndKeepTheKey) {
  fake.add(1, {solid(32, 32), 1.0f, 32, 32});
  fake.capture_errors = {"first", "second"};
  std::uint64_t key = 42;
  auto result = capture(key);
  EXPECT_EQ(std::get<CaptureError>(result).text, "second");
  EXPECT_EQ(key, 42u);
  EXPECT_EQ(fake.lists, 2);  // the cache was cleared between the two attempts
  EXPECT_EQ(fake.captured.size(), 2u);
}

TEST_F(CaptureFrame, ShortPictureIsAnError) {
  BgraPicture p = solid(32, 32);
  p.pixels.pop_back();
  fake.add(1, {p, 1.0f, 32, 32});
  std::uint64_t key = 0;
  EXPECT_TRUE(std::holds_alternative<CaptureError>(capture(key)));
}

}  // namespace
}  // namespace varnolt
