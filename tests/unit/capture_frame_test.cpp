#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <thread>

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
  Result<BgraPicture> capture(MonitorId id) override {
    captured.push_back(id);
    if (!capture_errors.empty()) {
      auto e = capture_errors.front();
      capture_errors.pop_front();
      return Result<BgraPicture>::failure(e);
    }
    auto it = monitors.find(id);
    if (it == monitors.end()) return Result<BgraPicture>::failure("monitor gone");
    return it->second.picture;
  }
};

class CaptureFrame : public ::testing::Test {
 protected:
  void SetUp() override { clear_monitor_cache(); }
  void TearDown() override { clear_monitor_cache(); }
  FakeCapturer fake;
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
    auto result = capture_frame(f, key);
    auto* frame = std::get_if<CapturedFrame>(&result);
    ASSERT_NE(frame, nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(frame->logical_width, c.logical_w) << c.w << "x" << c.h;
    EXPECT_EQ(frame->logical_height, c.logical_h) << c.w << "x" << c.h;
    EXPECT_EQ(frame->width, c.frame_w) << c.w << "x" << c.h;
    EXPECT_EQ(frame->height, c.frame_h) << c.w << "x" << c.h;
    EXPECT_EQ(frame->rgb.size(), std::size_t{c.frame_w} * c.frame_h * 3);
  }
}

TEST_F(CaptureFrame, ExtremeSizesSaturate) {
  EXPECT_EQ(logical_extent(4294967295u, 4294967295u, 1.0f), 4294967295u);  // slack limited, no wrap
  EXPECT_EQ(scaled_height(4000000000u, 4000000000u), 1280u);               // no 32-bit overflow
  EXPECT_EQ(scaled_height(2000000u, 1u), 0u);
}

TEST_F(CaptureFrame, PixelsAreNearestNeighbourAndRedGreenBlue) {
  // Columns alternate between two colours; a filter would blend them, nearest neighbour never does.
  BgraPicture p = solid(2560, 4);
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 1; x < 2560; x += 2) {
      std::uint8_t* px = &p.pixels[(std::size_t{y} * 2560 + x) * 4];
      px[0] = 200, px[1] = 100, px[2] = 0;
    }
  fake.add(1, {p, 1.0f, 2560, 4});
  std::uint64_t key = 0;
  auto frame = std::get<CapturedFrame>(capture_frame(fake, key));
  ASSERT_EQ(frame.width, 1280u);
  ASSERT_EQ(frame.height, 2u);
  for (std::size_t i = 0; i < frame.rgb.size(); i += 3) {
    const bool first = frame.rgb[i] == 30 && frame.rgb[i + 1] == 20 && frame.rgb[i + 2] == 10;
    const bool second = frame.rgb[i] == 0 && frame.rgb[i + 1] == 100 && frame.rgb[i + 2] == 200;
    ASSERT_TRUE(first || second) << "pixel " << i / 3;
  }
}

TEST_F(CaptureFrame, ChangeKeySamplesWithStep17OrNOver4096) {
  // FNV-1a 64 of the one byte "a" is 0xaf63dc4c8601ec8c; the key is XORed with the length.
  EXPECT_EQ(change_key_of({'a'}), 0xaf63dc4c8601ec8cull ^ 1);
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
  ASSERT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(fake, key)));
  const auto first_key = key;
  EXPECT_NE(first_key, 0u);
  EXPECT_TRUE(std::holds_alternative<CaptureUnchanged>(capture_frame(fake, key)));
  EXPECT_EQ(key, first_key);
  fake.monitors[1].picture = solid(64, 32, 11);
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(fake, key)));
  key = 0;
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(fake, key)));
}

TEST_F(CaptureFrame, MonitorChoiceIsCachedPerThread) {
  fake.add(7, {solid(32, 32), 1.0f, 32, 32});
  fake.add(3, {solid(64, 64), 1.0f, 64, 64});
  std::uint64_t key = 0;
  capture_frame(fake, key);
  capture_frame(fake, key);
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
    auto result = capture_frame(fake, key);
    ASSERT_TRUE(std::holds_alternative<CaptureError>(result));
    EXPECT_EQ(std::get<CaptureError>(result).text, "nenhum monitor");
  }
  EXPECT_EQ(key, 5u);
  fake.add(4, {solid(32, 32), 1.0f, 32, 32});
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(capture_frame(fake, key)));
  EXPECT_EQ(fake.lists, 3);
}

TEST_F(CaptureFrame, ListingFailureIsPassedOn) {
  fake.list_error = "RandR indisponível";
  std::uint64_t key = 0;
  auto result = capture_frame(fake, key);
  EXPECT_EQ(std::get<CaptureError>(result).text, "RandR indisponível");
}

TEST_F(CaptureFrame, VanishedMonitorIsReplacedByTheNewFirstOne) {
  fake.add(1, {solid(32, 32), 1.0f, 32, 32});
  fake.add(2, {solid(48, 48), 1.0f, 48, 48});
  std::uint64_t key = 0;
  capture_frame(fake, key);
  fake.order.erase(fake.order.begin());
  fake.monitors.erase(1);
  auto result = capture_frame(fake, key);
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
  auto first = std::get<CapturedFrame>(capture_frame(fake, key));
  EXPECT_EQ(std::make_pair(first.origin_x, first.origin_y), std::make_pair(1920, 300));
  // The panel goes: the frame of its replacement carries the replacement's origin.
  fake.order.erase(fake.order.begin());
  fake.monitors.erase(1);
  auto second = std::get<CapturedFrame>(capture_frame(fake, key));
  EXPECT_EQ(second.width, 48u);
  EXPECT_EQ(std::make_pair(second.origin_x, second.origin_y), std::make_pair(0, 0));
}

TEST_F(CaptureFrame, TwoFailuresGiveTheSecondErrorAndKeepTheKey) {
  fake.add(1, {solid(32, 32), 1.0f, 32, 32});
  fake.capture_errors = {"first", "second"};
  std::uint64_t key = 42;
  auto result = capture_frame(fake, key);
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
  EXPECT_TRUE(std::holds_alternative<CaptureError>(capture_frame(fake, key)));
}

}  // namespace
}  // namespace varnolt
