#include <gtest/gtest.h>

#include <wels/codec_api.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "core/access_password.h"
#include "relay/test_relay.h"
#include "session/agent/agent_supervisor.h"
#include "session/media/capture_loop.h"
#include "session/media/frame_packet.h"
#include "support/fakes/capture_threads.h"
#include "support/fakes/recording_app_handle.h"
#include "support/h264_decoder.h"
#include "support/i420_frame.h"
#include "support/scoped_user_dirs.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using testing::TestRelay;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWidth = 256;
constexpr std::uint32_t kHeight = 144;
constexpr std::uint32_t kBlock = 4;
constexpr std::uint32_t kTile = 64;  // the side of the picture that slides
constexpr std::uint32_t kStep = 3;   // pixels it moves per picture

std::uint8_t noise(std::uint64_t seed, std::uint32_t x, std::uint32_t y, int channel) {
  std::uint64_t h =
      seed ^ (std::uint64_t{x / kBlock} << 20) ^ (std::uint64_t{y / kBlock} << 40) ^ std::uint64_t(channel);
  h *= 0x9E3779B97F4A7C15ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return std::uint8_t(h);
}

// Picture n of the source: a detailed tile slides over a detailed background, kStep pixels
// further each picture, and a corner shows new detail every picture; each picture is coded
// from the one before it, and most cost more than the link carries in one period.
std::vector<std::uint8_t> picture(std::uint64_t n) {
  std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
  const std::uint32_t left = std::uint32_t(n * kStep % (kWidth - kTile));
  const std::uint32_t top = (kHeight - kTile) / 2;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool on_tile = x >= left && x < left + kTile && y >= top && y < top + kTile;
      const bool in_corner = x < 2 * kTile && y < kTile;
      std::uint8_t* p = &rgb[(std::size_t{y} * kWidth + x) * 3];
      for (int c = 0; c < 3; ++c) {
        p[c] = on_tile ? noise(7, x - left, y - top, c) : in_corner ? noise(100 + n, x, y, c) : noise(1, x, y, c);
      }
    }
  }
  return rgb;
}

// A screen that shows a new picture every capture period until it is stopped; the picture
// follows the clock, not the captures, as a real screen does.
class MovingScreen {
 public:
  CaptureResult capture(std::uint64_t& key, FrameBuffers& buffers) {
    const std::uint64_t n = current();
    if (key == n + 1) return CaptureUnchanged{};
    key = n + 1;
    return testing::frame_from_rgb(picture(n), kWidth, kHeight, buffers);
  }
  // Freezes the screen; returns the number of the picture that stays.
  std::uint64_t stop() {
    std::lock_guard lock(mutex_);
    still_ = index_at(Clock::now());
    return *still_;
  }

 private:
  std::uint64_t current() {
    std::lock_guard lock(mutex_);
    return still_ ? *still_ : index_at(Clock::now());
  }
  std::uint64_t index_at(Clock::time_point t) const { return std::uint64_t((t - start_) / kCapturePeriod); }

  std::mutex mutex_;
  const Clock::time_point start_ = Clock::now();
  std::optional<std::uint64_t> still_;
};

// --- An independent look at the coded stream ---------------------------------------------------

// Reads bits of one NAL unit's payload, emulation-prevention bytes removed.
class BitReader {
 public:
  explicit BitReader(std::string_view nal) {
    int zeros = 0;
    for (unsigned char c : nal) {
      if (zeros >= 2 && c == 3) {
        zeros = 0;
        continue;
      }
      zeros = c == 0 ? zeros + 1 : 0;
      bytes_.push_back(c);
    }
  }
  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ / 8 >= bytes_.size()) throw std::runtime_error("NAL unit ends early");
      v = (v << 1) | ((bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }
  std::uint32_t ue() {
    int zeros = 0;
    while (bits(1) == 0) ++zeros;
    return ((1u << zeros) - 1) + bits(zeros);
  }

 private:
  std::vector<unsigned char> bytes_;
  std::size_t pos_ = 0;
};

std::vector<std::string_view> nal_units(std::string_view annex_b) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i + 3 <= annex_b.size()) {
    if (annex_b[i] == 0 && annex_b[i + 1] == 0 && annex_b[i + 2] == 1) {
      if (start != std::string_view::npos) {
        std::size_t end = i;
        while (end > start && annex_b[end - 1] == 0) --end;
        out.push_back(annex_b.substr(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string_view::npos && start < annex_b.size()) out.push_back(annex_b.substr(start));
  return out;
}

// Follows frame_num from picture to picture: a picture whose frame_num is not the one after the
// previous reference picture's has lost a reference.
class FrameNumCheck {
 public:
  // An empty string when the packet continues the stream; what broke otherwise.
  std::string feed(std::string_view annex_b) {
    for (std::string_view nal : nal_units(annex_b)) {
      if (nal.empty()) continue;
      BitReader r(nal);
      r.bits(1);
      const std::uint32_t ref_idc = r.bits(2);
      const std::uint32_t type = r.bits(5);
      if (type == 7) {
        const std::uint32_t profile = r.bits(8);
        r.bits(16);  // constraint flags, level
        r.ue();      // seq_parameter_set_id
        if (profile == 100 || profile == 110 || profile == 122 || profile == 244) {
          return "a profile with chroma fields; this check reads Baseline and Main only";
        }
        log2_max_ = r.ue() + 4;
      } else if (type == 5 || type == 1) {
        if (r.ue() != 0) continue;  // not the first slice of its picture
        r.ue();                     // slice_type
        r.ue();                     // pic_parameter_set_id
        if (!log2_max_) return "a slice before any sequence parameter set";
        const std::uint32_t frame_num = r.bits(int(*log2_max_));
        if (type == 5) {
          if (frame_num != 0) return "IDR with frame_num " + std::to_string(frame_num);
        } else {
          if (!prev_ref_) return "a P picture before any IDR";
          const std::uint32_t expected = (*prev_ref_ + 1) % (1u << *log2_max_);
          if (frame_num != expected) {
            return "frame_num " + std::to_string(frame_num) + " after " + std::to_string(*prev_ref_);
          }
        }
        if (ref_idc != 0) prev_ref_ = frame_num;
      }
    }
    return {};
  }

 private:
  std::optional<std::uint32_t> log2_max_;
  std::optional<std::uint32_t> prev_ref_;
};

// Mean absolute difference between a decoded luma plane and an RGB picture's BT.601 luma.
double luma_distance(const std::vector<std::uint8_t>& luma, const std::vector<std::uint8_t>& rgb) {
  double sum = 0;
  for (std::size_t i = 0; i < luma.size(); ++i) {
    const int y = 16 + ((66 * rgb[i * 3] + 129 * rgb[i * 3 + 1] + 25 * rgb[i * 3 + 2] + 128) >> 8);
    sum += std::abs(int(luma[i]) - y);
  }
  return sum / double(luma.size());
}

// The agent shares a screen that changes every period over a link that carries far less than the
// encoder makes. The viewer must stay current (nothing piles up in the socket) and every picture
// that gets through must decode (no packet is replaced after the encoder has referenced it).
TEST(AgentOnASlowLink, PicturesStayCurrentAndDecodeWithoutLostReferences) {
  testing::ScopedUserDirs dirs;
  ASSERT_TRUE(store_access_password("1234").ok());
  TestRelay relay;
  relay.limit_agent_reads(24 * 1024);
  relay.start();

  // The capture thread may outlive the test's scope: it shares the screen.
  auto screen = std::make_shared<MovingScreen>();
  AgentLayers layers;
  layers.inject = [](const nlohmann::json&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, Point,
                     const std::function<bool()>&) {};
  auto captures = std::make_shared<testing::CaptureThreads>();
  layers.capture = captures->counted([screen](CaptureLoopInputs in) {
    capture_loop(
        std::move(in),
        CaptureLoopLayers{[screen](std::uint64_t& key, FrameBuffers& buffers) { return screen->capture(key, buffers); },
                          [](auto& state, const auto& id, const auto& frame, bool force, Clock::time_point taken) {
                            return encode_frame(state, id, frame, force, taken);
                          },
                          [] { return Clock::now(); }, [] { return wall_clock_ms(); },
                          [](Clock::duration d) { std::this_thread::sleep_for(d); }});
  });
  auto app = std::make_shared<testing::RecordingAppHandle>();
  AppState state;
  boost::asio::co_spawn(app->runtime(), agent_loop(app, relay.url(), AgentCells::of(state), layers),
                        [](std::exception_ptr) {});
  const auto agent = relay.wait_for_connection(TestRelay::Role::Agent);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(app->wait_for("agent://welcome"));
  relay.send_text(*agent, R"({"type":"session_request","session_id":"s-1","password":"1234"})");

  std::this_thread::sleep_for(4s);
  const std::uint64_t last_picture = screen->stop();
  const auto still_at = Clock::now();

  // Packets still on their way arrive; then the link stays quiet.
  auto binaries = [&] {
    std::vector<TestRelay::Record> out;
    for (const auto& r : relay.log())
      if (r.connection == *agent && r.direction == TestRelay::Direction::In && r.kind == TestRelay::Kind::Binary)
        out.push_back(r);
    return out;
  };
  std::size_t count = 0;
  auto quiet_since = Clock::now();
  while (Clock::now() - still_at < 15s && Clock::now() - quiet_since < 2s) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now_count = binaries().size();
    if (now_count != count) count = now_count, quiet_since = Clock::now();
  }
  relay.stop();
  EXPECT_TRUE(captures->wait_until_none(10s)) << "a capture thread still runs";
  app->stop();

  const auto packets = binaries();
  ASSERT_GE(packets.size(), 3u);
  const auto late = packets.back().at - still_at;
  EXPECT_LT(late, 3s) << "the last packet came " << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                      << " ms after the screen went still";

  FrameNumCheck frame_nums;
  testing::H264Decoder decoder;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto packet = read_frame_packet(packets[i].data);
    ASSERT_TRUE(packet) << "packet " << i;
    const std::string broken = frame_nums.feed(packet->payload);
    EXPECT_EQ(broken, "") << "packet " << i << " of " << packets.size();
    EXPECT_EQ(decoder.decode(packet->payload), int(dsErrorFree)) << "packet " << i << " of " << packets.size();
  }
  ASSERT_EQ(decoder.width, kWidth);
  ASSERT_EQ(decoder.height, kHeight);
  const double to_last = luma_distance(decoder.luma, picture(last_picture));
  const double to_previous = luma_distance(decoder.luma, picture(last_picture - 1));
  EXPECT_LT(to_last, 6.0) << "the last picture is the still screen";
  EXPECT_LT(to_last * 2, to_previous) << "the last picture is the still screen, not the one before";
}

}  // namespace
}  // namespace varnolt
