#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string_view>
#include <vector>

#include "session/media/capture_loop.h"
#include "session/media/frame_packet.h"
#include "support/i420_frame.h"
#include "support/nal_types.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEpochMs = 1'700'000'000'000;

// A black frame in the loop's buffers.
CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, FrameBuffers& buffers) {
  CapturedFrame f = testing::frame_from_rgb(std::vector<std::uint8_t>(std::size_t{w} * h * 3), w, h, buffers);
  f.logical_width = w * 3 / 2;
  f.logical_height = h * 3 / 2;
  return f;
}

struct EncodeCall {
  bool had_encoder;
  bool force;
  std::string session_id;
};

// The loop's world, run on the test thread: time moves only in capture (cost) and sleep.
class LoopWorld {
 public:
  LoopWorld() {
    auto [frame_tx, frame_rx] = make_latest_channel<std::string>();
    auto [queue_tx, queue_rx] = make_outgoing_queue();
    frame_sender.emplace(std::move(frame_tx));
    frames.emplace(std::move(frame_rx));
    queue_sender.emplace(std::move(queue_tx));
    queue.emplace(std::move(queue_rx));
    sharing->set(true);
    session->set("s1");
  }

  // Screen model: the picture's key is `screen`; a capture reports it new when the caller's key
  // differs. `fail_capture` makes the next captures fail.
  CaptureResult capture(std::uint64_t& key, FrameBuffers& buffers) {
    if (screen_capture) {
      ++captures;
      return screen_capture(key, buffers);
    }
    ++captures;
    if (cost_per_capture.size() >= std::size_t(captures)) capture_cost = cost_per_capture[captures - 1];
    now += capture_cost;
    if (captures == stop_after_captures) running->store(false);
    if (fail_capture > 0) {
      --fail_capture;
      return CaptureError{"falhou"};
    }
    if (key == screen) return CaptureUnchanged{};
    key = screen;
    CapturedFrame frame = frame_of(frame_w, frame_h, buffers);
    frame.origin_x = origin.x;
    frame.origin_y = origin.y;
    return frame;
  }

  std::optional<std::string> fake_encode(std::optional<EncoderState>& state) {
    if (!state) state.emplace();
    if (!encoder_gives_packet) return std::nullopt;
    return "packet" + std::to_string(calls.size());
  }

  // Runs the loop until `step` (called after every sleep, with the iteration count) returns false.
  void run(std::function<bool(int)> step) {
    CaptureLoopLayers layers{
        [this](std::uint64_t& key, FrameBuffers& buffers) { return capture(key, buffers); },
        [this](auto& state, const auto& id, const auto& frame, bool force, Clock::time_point taken) {
          calls.push_back({state.has_value(), force, id});
          return encode ? encode(state, id, frame, force, taken) : fake_encode(state);
        },
        [this] { return now; },
        [this] {
          return wall_zero
                     ? 0
                     : kEpochMs +
                           std::uint64_t(
                               std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        },
        [this, step](Clock::duration d) {
          sleeps.push_back(d);
          now += d;
          drain_keepalives();
          if (writer_takes && frames) {
            if (auto packet = frames->take_new()) taken.push_back(*packet);
          }
          if (!step(++iteration)) running->store(false);
        },
    };
    capture_loop(CaptureLoopInputs{running, sharing, session, frame_size, screen_size, std::move(*frame_sender),
                                   std::move(*queue_sender), screen_origin},
                 std::move(layers));
    frame_sender.reset();
    queue_sender.reset();
  }

  std::uint64_t ms() const {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }
  void drain_keepalives() {
    while (auto m = queue->try_pop()) {
      EXPECT_EQ(*m, OutgoingMessage::text(R"({"session_id":")" + *session->get() + R"(","type":"keepalive"})"));
      keepalive_ms.push_back(ms());
    }
  }

  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  SharedCell<bool> sharing = make_cell<bool>(false);
  SharedCell<std::optional<std::string>> session = make_cell<std::optional<std::string>>();
  SharedCell<Size> frame_size = make_cell<Size>(Size{1920, 1080});
  SharedCell<Size> screen_size = make_cell<Size>(Size{1920, 1080});
  SharedCell<Point> screen_origin = make_cell<Point>();
  std::optional<FrameSender> frame_sender;
  std::optional<FrameReceiver> frames;
  std::optional<OutgoingSender> queue_sender;
  std::optional<OutgoingReceiver> queue;

  // In place of the screen model above: a real capture_frame over a fake capturer.
  std::function<CaptureResult(std::uint64_t&, FrameBuffers&)> screen_capture;
  // In place of the fake encoder above, which names its packets "packet1", "packet2", ...
  std::function<std::optional<std::string>(std::optional<EncoderState>&, const std::string&, const CapturedFrame&, bool,
                                           Clock::time_point)>
      encode;
  Clock::time_point now{};
  Clock::duration capture_cost = 0ms;
  bool wall_zero = false;
  std::uint64_t screen = 1;
  int fail_capture = 0;
  std::uint32_t frame_w = 64, frame_h = 32;
  Point origin;  // the captured monitor's corner
  bool encoder_gives_packet = true;
  int captures = 0;
  int stop_after_captures = 0;
  std::vector<Clock::duration> cost_per_capture;
  int iteration = 0;
  std::vector<EncodeCall> calls;
  std::vector<Clock::duration> sleeps;
  std::vector<std::uint64_t> keepalive_ms;
  // The writer takes every packet during the sleep after it was sent, unless the link is full.
  bool writer_takes = true;
  std::vector<std::string> taken;
};

class CaptureLoopHarness : public ::testing::Test, public LoopWorld {};

TEST_F(CaptureLoopHarness, StillScreenSendsKeepalivesAtLeast800msApart) {
  run([](int i) { return i < 76; });  // about 5 seconds
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GE(keepalive_ms.size(), 6u);
  EXPECT_EQ(keepalive_ms.front(), 132u);  // the second capture, the first still one
  for (std::size_t i = 1; i < keepalive_ms.size(); ++i) {
    EXPECT_GE(keepalive_ms[i] - keepalive_ms[i - 1], 800u);
    EXPECT_LT(keepalive_ms[i] - keepalive_ms[i - 1], 800u + 66u);
  }
}

TEST_F(CaptureLoopHarness, KeepaliveTimingSurvivesANewShare) {
  // Share, stop sharing for 5 periods right after the first keepalive, share again.
  run([&](int i) {
    if (i == 2) sharing->set(false);
    if (i == 7) sharing->set(true);
    return i < 30;
  });
  ASSERT_GE(keepalive_ms.size(), 2u);
  EXPECT_EQ(keepalive_ms[0], 132u);
  EXPECT_GE(keepalive_ms[1] - keepalive_ms[0], 800u);
  EXPECT_LT(keepalive_ms[1] - keepalive_ms[0], 866u);
  ASSERT_EQ(calls.size(), 2u);  // the new share starts with a new frame: the key was reset
  EXPECT_FALSE(calls[1].had_encoder);
  EXPECT_TRUE(calls[1].force);
}

TEST_F(CaptureLoopHarness, NoKeepaliveWhileTheWallClockReadsBeforeTheEpoch) {
  wall_zero = true;
  run([](int i) { return i < 40; });
  EXPECT_TRUE(keepalive_ms.empty());
}

TEST_F(CaptureLoopHarness, ForceKeyframeAtStartAfterErrorsIdleAndMissingPackets) {
  run([&](int i) {
    switch (i) {
      case 1:
        ++screen;
        break;  // plain new frame
      case 2:
        fail_capture = 1, ++screen, encoder_gives_packet = false;
        break;  // error, then no packet
      case 4:
        encoder_gives_packet = true, ++screen;
        break;  // still forced, now a packet
      case 5:
        ++screen;
        break;
      case 6:
        sharing->set(false);
        break;  // idle
      case 7:
        sharing->set(true);
        break;
      default:
        break;
    }
    return i < 9;
  });
  std::vector<bool> forced, had;
  for (auto& c : calls) forced.push_back(c.force), had.push_back(c.had_encoder);
  EXPECT_EQ(forced, (std::vector<bool>{true, false, true, true, false, true}));
  EXPECT_EQ(had, (std::vector<bool>{false, true, true, true, true, false}));
  EXPECT_EQ(calls.back().session_id, "s1");
}

TEST_F(CaptureLoopHarness, SizesArePublishedEvenWithoutAPacket) {
  encoder_gives_packet = false;
  frame_w = 15;
  frame_h = 10;
  origin = {1920, 100};
  run([](int i) { return i < 2; });
  EXPECT_EQ(frame_size->get(), (Size{15, 10}));
  EXPECT_EQ(screen_size->get(), (Size{22, 15}));
  EXPECT_EQ(screen_origin->get(), (Point{1920, 100}));
  EXPECT_FALSE(frames->has_new());
}

// While the writer holds back (a full link), the loop neither captures nor encodes: the packet
// that waits is never replaced, and the first pass after it is taken codes the newest screen.
TEST_F(CaptureLoopHarness, UntakenPacketPausesCaptureUntilTheWriterTakesIt) {
  int captures_while_full = 0;
  run([&](int i) {
    ++screen;
    if (i == 1) writer_takes = false;
    if (i == 2) captures_while_full = captures;
    if (i == 5) writer_takes = true;
    return i < 8;
  });
  EXPECT_EQ(captures_while_full, 2);
  EXPECT_EQ(captures, 4) << "no capture while packet2 waited";
  EXPECT_EQ(taken, (std::vector<std::string>{"packet1", "packet2", "packet3", "packet4"}));
  EXPECT_EQ(calls.size(), 4u);
  EXPECT_TRUE(frames->sender_gone());
  EXPECT_TRUE(queue->closed());
}

TEST_F(CaptureLoopHarness, GoneWriterStillClearsTheForceFlag) {
  frames.reset();
  queue.reset();
  run([&](int i) {
    ++screen;
    return i < 2;
  });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].force);
}

// The same session back after a gap goes on with its stream; another one would start at an IDR
// picture (SecondSessionOnAStillScreen).
TEST_F(CaptureLoopHarness, NoSessionMeansNoCaptureButTheEncoderStays) {
  run([&](int i) {
    if (i == 1) session->set(std::nullopt);
    if (i == 4) session->set("s1"), ++screen;
    return i < 5;
  });
  EXPECT_EQ(captures, 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].had_encoder);
  EXPECT_FALSE(calls[1].force);
  EXPECT_EQ(calls[1].session_id, "s1");
}

TEST_F(CaptureLoopHarness, SleepFillsThePeriodOnlyWhenWorkLeftTime) {
  sharing->set(false);
  cost_per_capture = {20ms, 80ms, 66ms, 65ms};
  stop_after_captures = 4;
  run([&](int i) {
    if (i == 1) sharing->set(true);
    return true;
  });
  // idle: 66; 20 ms of work: 46; 80 and 66 ms: none, the next pass starts at once; 65 ms: 1.
  EXPECT_EQ(sleeps, (std::vector<Clock::duration>{66ms, 46ms, 1ms}));
}

TEST_F(CaptureLoopHarness, StopsAtTheStartOfThePassAfterRunningTurnsFalse) {
  run([](int i) { return i < 3; });
  EXPECT_EQ(captures, 3);
  EXPECT_TRUE(frames->sender_gone());
  EXPECT_TRUE(queue->closed());
}

using testing::nal_types;

// A picture that differs from pass to pass: a bright band that moves down by `pass` rows.
CapturedFrame moving_band(int pass, FrameBuffers& buffers) {
  std::vector<std::uint8_t> rgb(64 * 32 * 3);
  for (std::uint32_t y = 0; y < 32; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * 64 + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = (y + 32 - std::uint32_t(pass) * 4) % 32 < 6 ? 240 : 30;
      p[2] = 90;
    }
  return testing::frame_from_rgb(rgb, 64, 32, buffers);
}

// A throwing capture layer in the middle of a share, with the real encoder: the frame after the
// error is encoded as an IDR, as after a capture that reported an error.
TEST_F(CaptureLoopHarness, FailingLayerCountsAsACaptureError) {
  int pass = 0;
  std::vector<std::string> packets;
  std::vector<bool> forced;
  CaptureLoopLayers layers{
      [&](std::uint64_t& key, FrameBuffers& buffers) -> CaptureResult {
        if (++pass == 3) throw std::bad_alloc();
        key = std::uint64_t(pass);
        return moving_band(pass, buffers);
      },
      [&](auto& state, const auto& id, const auto& frame, bool force, Clock::time_point taken) {
        forced.push_back(force);
        return encode_frame(state, id, frame, force, taken);
      },
      [this] { return now; },
      [] { return kEpochMs; },
      [&](Clock::duration d) {
        now += d;
        if (auto packet = frames->take_new()) packets.push_back(*packet);
        if (pass >= 4) running->store(false);
      },
  };
  capture_loop(CaptureLoopInputs{running, sharing, session, frame_size, screen_size, std::move(*frame_sender),
                                 std::move(*queue_sender)},
               std::move(layers));
  const std::vector<bool> keyframe{true, false, true};  // start, next frame, the frame after the error
  EXPECT_EQ(forced, keyframe);
  ASSERT_EQ(packets.size(), 3u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto view = read_frame_packet(packets[i]);
    ASSERT_TRUE(view) << i;
    EXPECT_EQ(view->keyframe, keyframe[i]) << i;
    const auto types = nal_types(view->payload);
    EXPECT_EQ(std::ranges::count(types, 5) > 0, keyframe[i]) << "IDR slice in packet " << i;
  }
}

// The session id that a FramePacket names.
std::string session_of(const std::string& packet) {
  const std::size_t n = static_cast<unsigned char>(packet.at(5));
  return packet.substr(6, n);
}

// The real encoder on the loop's clock, keeping when each packet was taken and whether it was an
// IDR picture (its keyframe byte and an IDR slice).
struct SentPacket {
  Clock::time_point taken;
  std::string session;
  bool idr;
};
void encode_for_real(LoopWorld& world, std::vector<SentPacket>& sent) {
  world.encode = [&sent](std::optional<EncoderState>& state, const std::string& id, const CapturedFrame& frame,
                         bool force, Clock::time_point taken) {
    auto packet = encode_frame(state, id, frame, force, taken);
    if (packet) {
      const auto view = read_frame_packet(*packet);
      const bool idr_slice = view && std::ranges::count(nal_types(view->payload), 5) > 0;
      EXPECT_EQ(view && view->keyframe, idr_slice);
      sent.push_back({taken, session_of(*packet), idr_slice});
    }
    return packet;
  };
}

// A second session's viewer has no picture: its first packet is an IDR picture, on the first pass
// that streams to it, even on a still screen, however the session comes in; also when the still
// screen's refresh already went to the first session, so no refresh is due any more.
struct NextSession {
  const char* name;
  std::function<void(LoopWorld&, int)> step;  // called after each pass
  int streams_after;                          // the pass after which the second session streams
  bool after_refresh;                         // the first session had the still screen's refresh
};
void PrintTo(const NextSession& next, std::ostream* out) { *out << next.name; }
class SecondSessionOnAStillScreen : public ::testing::TestWithParam<NextSession> {};

TEST_P(SecondSessionOnAStillScreen, StartsWithAnIdrPictureAtOnce) {
  const NextSession& next = GetParam();
  LoopWorld world;
  std::vector<SentPacket> sent;
  encode_for_real(world, sent);
  Clock::time_point streams_from{};
  world.run([&](int i) {
    if (i == 3) ++world.screen;  // a predicted picture for the first session
    next.step(world, i);
    if (i == next.streams_after) streams_from = world.now;  // the next pass begins now
    return i < 30;
  });
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].session, "s1");
  EXPECT_FALSE(sent[1].idr);
  const auto second = std::ranges::find(sent, std::string("s2"), &SentPacket::session);
  ASSERT_NE(second, sent.end()) << next.name << ": nothing sent to the second session";
  EXPECT_EQ(std::prev(second)->idr, next.after_refresh) << "the first session's last packet";
  EXPECT_TRUE(second->idr) << next.name;
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(second->taken - streams_from).count(), 0)
      << next.name << ": ms from the first pass for the second session to its first packet";
  EXPECT_TRUE(std::all_of(second, sent.end(), [](const SentPacket& p) { return p.session == "s2"; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, SecondSessionOnAStillScreen,
                         ::testing::Values(NextSession{"TakesThePlaceBetweenTwoPasses",
                                                       [](LoopWorld& w, int i) {
                                                         if (i == 5) w.session->set("s2");
                                                       },
                                                       5, false},
                                           NextSession{"FollowsAPassWithoutSession",
                                                       [](LoopWorld& w, int i) {
                                                         if (i == 5) w.session->set(std::nullopt);
                                                         if (i == 6) w.session->set("s2");
                                                       },
                                                       6, false},
                                           NextSession{"ShareEndedAndBeganAgain",
                                                       [](LoopWorld& w, int i) {
                                                         if (i == 5) w.sharing->set(false), w.session->set("s2");
                                                         if (i == 6) w.sharing->set(true);
                                                       },
                                                       6, false},
                                           // 66 ms passes: the refresh is due about 700 ms after the
                                           // predicted picture of pass 4, well before pass 20.
                                           NextSession{"TakesThePlaceAfterTheStillRefresh",
                                                       [](LoopWorld& w, int i) {
                                                         if (i == 20) w.session->set("s2");
                                                       },
                                                       20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A screen that goes still on a predicted picture is sent once more as an IDR picture within a
// second (a viewer that lost the stream gets it back), and then nothing but keepalives.
TEST_F(CaptureLoopHarness, StillScreenAfterChangesGivesOneIdrWithinASecond) {
  std::vector<SentPacket> sent;
  encode_for_real(*this, sent);
  int band = 1;
  bool moving = true;
  screen_capture = [&](std::uint64_t& key, FrameBuffers& buffers) -> CaptureResult {
    if (moving) ++band;
    if (key == std::uint64_t(band)) return CaptureUnchanged{};
    key = std::uint64_t(band);
    return moving_band(band, buffers);
  };
  Clock::time_point last_change{};
  run([&](int i) {
    if (i == 12) moving = false, last_change = sent.back().taken;
    return i < 12 + 90;  // six seconds of still screen
  });
  ASSERT_GE(sent.size(), 12u);
  const auto after = std::ranges::find_if(sent, [&](const SentPacket& p) { return p.taken > last_change; });
  ASSERT_NE(after, sent.end()) << "no IDR picture of the still screen";
  EXPECT_FALSE(std::prev(after)->idr) << "the last change went out as a predicted picture";
  EXPECT_EQ(sent.end() - after, 1) << "one IDR picture only";
  EXPECT_TRUE(after->idr);
  EXPECT_LE(after->taken - last_change, 1s);
  EXPECT_GE(keepalive_ms.size(), 6u);
}

// A frame that gave no packet (the rate control skipped it) is offered again on each pass until a
// packet carries it, though the screen stays still meanwhile.
TEST_F(CaptureLoopHarness, FrameWithoutAPacketIsOfferedAgainUntilOneGoesOut) {
  run([&](int i) {
    if (i == 2) ++screen, encoder_gives_packet = false;
    if (i == 6) encoder_gives_packet = true;
    return i < 20;
  });
  // Pass 1 codes the first picture; the change comes at pass 3, gives nothing up to pass 6 and
  // goes out at pass 7; the screen stays still after it.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(taken.back(), "packet6");
  EXPECT_TRUE(std::all_of(calls.begin() + 1, calls.end(), [](const EncodeCall& c) { return c.had_encoder; }));
}

// A one-monitor screen for the real capture_frame; its capturer tracks changes, or cannot.
class FakeScreen : public ScreenCapturer {
 public:
  explicit FakeScreen(bool tracks_changes) : tracks_(tracks_changes) {
    picture_.pixels.assign(std::size_t{64} * 32 * 4, 40);
  }
  // Draws: the first pixel turns white, which the sampled key of the frame reads too.
  void draw() {
    std::fill_n(picture_.pixels.begin(), 3, 255);
    drawn_ = true;
  }
  int reads = 0;

  Result<std::vector<MonitorId>> list_monitors() override { return std::vector<MonitorId>{1}; }
  std::optional<float> scale_factor(MonitorId) override { return 1.0f; }
  std::optional<std::uint32_t> mode_width(MonitorId) override { return 64; }
  std::optional<std::uint32_t> mode_height(MonitorId) override { return 32; }
  std::optional<std::int32_t> origin_x(MonitorId) override { return 0; }
  std::optional<std::int32_t> origin_y(MonitorId) override { return 0; }
  ScreenChange change_since_capture(MonitorId) override {
    if (!tracks_) return ScreenChange::unknown;
    return reads == 0 || drawn_ ? ScreenChange::changed : ScreenChange::unchanged;
  }
  Result<BgraView> capture(MonitorId) override {
    ++reads;
    drawn_ = false;
    return picture_.view();
  }

 private:
  bool tracks_;
  bool drawn_ = false;
  BgraPicture picture_{{}, 64, 32};
};

// With change tracking a still screen is not read at all; without it (no damage support) every
// pass reads and keys the picture. Frames and keepalives come out the same either way.
TEST(CaptureLoopOnAFakeScreen, StillScreenIsReadOnlyWhereTheCapturerCannotTellItIsStill) {
  struct Outcome {
    int passes, reads;
    std::size_t frames;
    std::vector<std::uint64_t> keepalive_ms;
  };
  auto share = [](bool tracks_changes) {
    clear_monitor_cache();
    LoopWorld h;
    FakeScreen screen(tracks_changes);
    h.screen_capture = [&screen](std::uint64_t& key, FrameBuffers& buffers) {
      return capture_frame(screen, key, buffers);
    };
    h.run([&](int i) {
      if (i == 30) screen.draw();
      if (i == 40) h.sharing->set(false);  // a new share starts with a new frame
      if (i == 42) h.sharing->set(true);
      return i < 76;
    });
    clear_monitor_cache();
    return Outcome{h.captures, screen.reads, h.calls.size(), h.keepalive_ms};
  };
  const Outcome untracked = share(false), tracked = share(true);
  EXPECT_EQ(untracked.reads, untracked.passes);
  EXPECT_GE(untracked.passes, 70);
  EXPECT_EQ(tracked.passes, untracked.passes);
  EXPECT_EQ(tracked.reads, 3) << "the first pass, the drawing, the new share";
  EXPECT_EQ(untracked.frames, 3u);
  EXPECT_EQ(tracked.frames, 3u);
  EXPECT_EQ(tracked.keepalive_ms, untracked.keepalive_ms);
  ASSERT_GE(tracked.keepalive_ms.size(), 5u);
  EXPECT_EQ(tracked.keepalive_ms.front(), 132u);
}

}  // namespace
}  // namespace varnolt
