/*
 * Tests the agent writer that spawn_agent_writer starts, which merges an outgoing message queue, a
 * latest-frame channel and a heartbeat timer onto one WebSocket. FakeSocket logs each send's kind,
 * data and start time into a shared log, after a hook that may wait or throw to fail the send.
 * Harness wires the queue, frame channel and socket into a writer on a single-threaded io_context
 * that tests drive in slices with run_for. The tests check message order, heartbeat timing, that
 * only the newest frame is sent, the share each ready source gets, and each way the writer ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/agent/agent_writer.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = OutgoingMessage::Kind;

// The text half of each heartbeat pair; the tests also use it to tell heartbeats apart from other
// texts.
const std::string kHeartbeat = R"({"type":"heartbeat"})";

// at is the time a send started, taken before the hook runs, so a slow send is logged with its
// start time.
struct Sent {
  Kind kind;
  std::string data;
  Clock::time_point at;
};

// Runs before a send is recorded; may wait, store a frame, or throw to fail the send.
using SendHook = std::function<asio::awaitable<void>(const OutgoingMessage&)>;

// receive yields nullopt at once, and on_control and close do nothing; only send and close_cleanly
// write to the log.
class FakeSocket : public WsConnection {
 public:
  FakeSocket(std::shared_ptr<std::vector<Sent>> log, SendHook hook) : log_(std::move(log)), hook_(std::move(hook)) {}
  // A hook that throws ends the coroutine before push_back, so a failed send leaves no entry in
  // the log.
  asio::awaitable<void> send(OutgoingMessage message) override {
    const auto at = Clock::now();
    if (hook_) co_await hook_(message);
    log_->push_back({message.kind, message.data, at});
  }
  asio::awaitable<std::optional<Message>> receive() override { co_return std::nullopt; }
  void on_control(std::function<void(Control, const std::string&)>) override {}
  void close() override {}
  // Recorded as a message of kind Close.
  asio::awaitable<void> close_cleanly() override {
    log_->push_back({Kind::Close, {}, Clock::now()});
    co_return;
  }

 private:
  // Shared with Harness, so the log stays readable after the writer releases the socket.
  std::shared_ptr<std::vector<Sent>> log_;
  SendHook hook_;
};

// A writer on a single-threaded context with every source in the test's hands.
struct Harness {
  // socket is taken from ws before ws is moved into the writer, so the writer holds the only
  // strong reference and ended() turns true when it lets go. queue and frames are optional so
  // tests can drop a sender to close its source. The writer only runs once run_for drives the
  // context.
  explicit Harness(AgentWriterOptions options, SendHook hook = {}) {
    auto [qtx, qrx] = make_outgoing_queue();
    auto [ftx, frx] = make_latest_channel<std::string>();
    auto ws = std::make_shared<FakeSocket>(log, std::move(hook));
    socket = ws;
    queue.emplace(std::move(qtx));
    frames.emplace(std::move(ftx));
    abort = spawn_agent_writer(ioc.get_executor(), std::move(ws), std::move(qrx), std::move(frx), options);
  }
  // restart lets the context run again after an earlier slice ran out of work or was stopped.
  void run_for(Clock::duration d) {
    ioc.restart();
    ioc.run_for(d);
  }
  bool ended() const { return socket.expired(); }  // the writer releases the socket when it ends
  std::vector<std::string> data_of(Kind kind) const {
    std::vector<std::string> out;
    for (const auto& s : *log)
      if (s.kind == kind) out.push_back(s.data);
    return out;
  }

  asio::io_context ioc;
  std::shared_ptr<std::vector<Sent>> log = std::make_shared<std::vector<Sent>>();
  std::weak_ptr<FakeSocket> socket;
  std::optional<OutgoingSender> queue;
  std::optional<FrameSender> frames;
  AbortHandle abort;
};

// A fixed seed makes the writer's random choices repeat from run to run; the default is 7.
AgentWriterOptions seeded(Clock::duration period, std::uint64_t seed = 7) {
  AgentWriterOptions o;
  o.heartbeat_period = period;
  o.seed = seed;
  return o;
}

// Waits on a timer of the current executor, so the wait only passes as run_for drives the same
// context.
asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Even with an hour-long period, the first tick is due at once: a Ping with empty data, then the
// heartbeat text.
TEST(AgentWriter, FreshConnectionStartsWithPingThenHeartbeat) {
  Harness h(seeded(1h));
  h.run_for(50ms);
  ASSERT_EQ(h.log->size(), 2u);
  EXPECT_EQ((*h.log)[0].kind, Kind::Ping);
  EXPECT_EQ((*h.log)[0].data, "");
  EXPECT_EQ((*h.log)[1].kind, Kind::Text);
  EXPECT_EQ((*h.log)[1].data, kHeartbeat);
  EXPECT_FALSE(h.ended());
}

// Entries 0 and 1 are the first heartbeat pair, so the queued messages start at index 2.
TEST(AgentWriter, QueuedMessagesKeepOrderAndKind) {
  Harness h(seeded(1h));
  h.run_for(20ms);  // the first heartbeat goes out
  h.queue->send(OutgoingMessage::text("a"));
  h.queue->send(OutgoingMessage::pong("P"));
  h.queue->send(OutgoingMessage::binary(std::string("\0\1", 2)));
  h.queue->send(OutgoingMessage::text("b"));
  h.run_for(20ms);
  ASSERT_EQ(h.log->size(), 6u);
  std::vector<std::pair<Kind, std::string>> tail;
  for (std::size_t i = 2; i < 6; ++i) tail.emplace_back((*h.log)[i].kind, (*h.log)[i].data);
  EXPECT_EQ(tail,
            (std::vector<std::pair<Kind, std::string>>{
                {Kind::Text, "a"}, {Kind::Pong, "P"}, {Kind::Binary, std::string("\0\1", 2)}, {Kind::Text, "b"}}));
}

// The close goes out after "end" and "refusal", then the writer ends: "after" and the later frame
// are never sent, leaving five entries.
TEST(AgentWriter, AQueuedCloseClosesTheLinkBehindWhatWasQueuedBeforeItAndEndsTheWriter) {
  Harness h(seeded(1h));
  h.run_for(20ms);  // the first heartbeat goes out
  h.queue->send(OutgoingMessage::text("end"));
  h.queue->send(OutgoingMessage::text("refusal"));
  h.queue->send(OutgoingMessage::close());
  h.queue->send(OutgoingMessage::text("after"));
  h.run_for(20ms);
  h.frames->send("frame");
  h.run_for(20ms);
  ASSERT_EQ(h.log->size(), 5u);
  std::vector<std::pair<Kind, std::string>> tail;
  for (std::size_t i = 2; i < 5; ++i) tail.emplace_back((*h.log)[i].kind, (*h.log)[i].data);
  EXPECT_EQ(tail, (std::vector<std::pair<Kind, std::string>>{
                      {Kind::Text, "end"}, {Kind::Text, "refusal"}, {Kind::Close, ""}}));
  EXPECT_TRUE(h.ended());
}

// f2 replaces f1 before the writer first runs. Sending f2 then holds the writer 100 ms, during
// which f4 replaces f3, so only f2 and f4 go out.
TEST(AgentWriter, SendsOnlyTheNewestFrame) {
  // A frame send takes 100 ms; frames stored meanwhile replace each other.
  Harness h(seeded(1h), [](const OutgoingMessage& m) -> asio::awaitable<void> {
    if (m.kind == Kind::Binary) co_await sleep(100ms);
  });
  h.frames->send("f1");
  h.frames->send("f2");
  h.run_for(30ms);
  h.frames->send("f3");
  h.frames->send("f4");
  h.run_for(250ms);
  EXPECT_EQ(h.data_of(Kind::Binary), (std::vector<std::string>{"f2", "f4"}));
}

// Over 1350 ms in all, pings come at about 0, 700 and 1200 ms, and the next would fall beyond the
// run. The bounds allow for scheduling slack.
TEST(AgentWriter, HeartbeatPairsArePeriodicAndALateTickIsNotMadeUp) {
  // Period 500 ms. A frame stored at 300 ms takes 400 ms to send, so the tick due at 500 ms is
  // taken at about 700 ms; the next one is then due at about 1200 ms, not at 1000 ms.
  Harness h(seeded(500ms), [](const OutgoingMessage& m) -> asio::awaitable<void> {
    if (m.kind == Kind::Binary) co_await sleep(400ms);
  });
  h.run_for(300ms);
  h.frames->send("big");
  h.run_for(1050ms);

  std::vector<Clock::time_point> pings;
  const auto& log = *h.log;
  // Each Ping must be followed at once by its heartbeat text, with nothing sent between them.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind != Kind::Ping) continue;
    pings.push_back(log[i].at);
    ASSERT_LT(i + 1, log.size());
    EXPECT_EQ(log[i + 1].data, kHeartbeat) << "a Ping is followed by its heartbeat";
  }
  ASSERT_EQ(pings.size(), 3u);
  const auto late = pings[1] - pings[0];
  const auto after_late = pings[2] - pings[1];
  EXPECT_GE(late, 650ms);
  EXPECT_GE(after_late, 450ms);
  EXPECT_LE(after_late, 600ms);
}

// With tick_always_due the period is zero, so the timer is ready on every cycle. The three shares
// are the expected fractions of sends per source.
struct FairnessCase {
  const char* name;
  bool tick_always_due;
  double queue_share, frame_share, timer_share;
};

class AgentWriterFairness : public ::testing::TestWithParam<FairnessCase> {};

// The hook stores a fresh frame after each send, and 6000 queued texts keep the queue ready. After
// 3000 counted sends the hook throws, which ends the writer. The counts must be within 0.04 of a
// third each when the timer is also always due, and of two thirds queue and one third frames when
// it is not.
TEST_P(AgentWriterFairness, RandomStartSharesTheCycles) {
  const auto& c = GetParam();
  constexpr int kCycles = 3000;
  int cycles = 0;
  // self is set once h exists, because the hook needs its frame sender; the hook first runs inside
  // run_for, after that.
  Harness* self = nullptr;
  // Every send stores a fresh frame, so the frame channel is always ready.
  Harness h(seeded(c.tick_always_due ? Clock::duration::zero() : 1h, 12345),
            [&](const OutgoingMessage& m) -> asio::awaitable<void> {
              // A heartbeat pair counts once, through its Ping, whose empty data is not
              // kHeartbeat. The throwing send is never logged.
              if (m.data != kHeartbeat && ++cycles > kCycles) throw std::runtime_error("enough");
              self->frames->send("frame");
              co_return;
            });
  self = &h;
  h.frames->send("frame");
  for (int i = 0; i < 2 * kCycles; ++i) h.queue->send(OutgoingMessage::text("q"));
  h.run_for(10s);
  ASSERT_TRUE(h.ended());

  int queue = 0, frame = 0, timer = 0;
  const auto& log = *h.log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == Kind::Ping) {
      ++timer;
      ASSERT_LT(i + 1, log.size());
      EXPECT_EQ(log[i + 1].data, kHeartbeat) << "nothing between a Ping and its heartbeat";
    }
    if (log[i].kind == Kind::Binary) ++frame;
    if (log[i].data == "q") ++queue;
  }
  if (!c.tick_always_due) {
    EXPECT_EQ(timer, 1) << "only the first tick, due at once";
  }
  // When the period is an hour, the timer's one tick at the start is left out of the total.
  const double total = queue + frame + (c.tick_always_due ? timer : 0);
  EXPECT_NEAR(queue / total, c.queue_share, 0.04);
  EXPECT_NEAR(frame / total, c.frame_share, 0.04);
  if (c.tick_always_due) {
    EXPECT_NEAR(timer / total, c.timer_share, 0.04);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentWriterFairness,
                         ::testing::Values(FairnessCase{"AllThreeReady", true, 1.0 / 3, 1.0 / 3, 1.0 / 3},
                                           FairnessCase{"QueueAndFramesReady", false, 2.0 / 3, 1.0 / 3, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

struct EndCase {
  const char* name;
  // Acts on the harness after the first heartbeat went out.
  std::function<void(Harness&)> act;
  // Messages after the first heartbeat pair, as their data.
  std::vector<std::string> then_sent;
};

class AgentWriterEnds : public ::testing::TestWithParam<EndCase> {};

// With a 200 ms period, two more ticks would be due within the 500 ms run, yet nothing but the
// case's own messages may appear. A sender still held afterwards must have its send refused,
// showing that the writer closed that source.
TEST_P(AgentWriterEnds, EndsSilentlyAndSendsNothingMore) {
  const auto& c = GetParam();
  // A send whose data is "fail" throws, which stands for a broken connection.
  Harness h(seeded(200ms), [](const OutgoingMessage& m) -> asio::awaitable<void> {
    if (m.data == "fail") throw std::runtime_error("broken pipe");
    co_return;
  });
  h.run_for(20ms);
  ASSERT_EQ(h.log->size(), 2u);
  c.act(h);
  h.run_for(500ms);  // two more ticks would have been due
  EXPECT_TRUE(h.ended());
  std::vector<std::string> after;
  for (std::size_t i = 2; i < h.log->size(); ++i) after.push_back((*h.log)[i].data);
  EXPECT_EQ(after, c.then_sent);
  if (h.queue) {
    EXPECT_FALSE(h.queue->send(OutgoingMessage::text("late"))) << "queue closed with the writer";
  }
  if (h.frames) {
    EXPECT_FALSE(h.frames->send("late")) << "frame channel closed with the writer";
  }
}

// Closing the queue and dropping the frame sender each let the last message out before the end. A
// failed queued send ends the writer before "never". A failed frame send and an abort end it with
// nothing more sent.
INSTANTIATE_TEST_SUITE_P(Cases, AgentWriterEnds,
                         ::testing::Values(EndCase{"QueueClosedAfterItsLastMessage",
                                                   [](Harness& h) {
                                                     h.queue->send(OutgoingMessage::text("last"));
                                                     h.queue.reset();
                                                   },
                                                   {"last"}},
                                           EndCase{"FrameSenderGoneAfterItsLastFrame",
                                                   [](Harness& h) {
                                                     h.frames->send("last frame");
                                                     h.frames.reset();
                                                   },
                                                   {"last frame"}},
                                           EndCase{"FailedSendOfAQueuedMessage",
                                                   [](Harness& h) {
                                                     h.queue->send(OutgoingMessage::text("fail"));
                                                     h.queue->send(OutgoingMessage::text("never"));
                                                   },
                                                   {}},
                                           EndCase{"FailedFrameSend", [](Harness& h) { h.frames->send("fail"); }, {}},
                                           EndCase{"Aborted", [](Harness& h) { h.abort.abort(); }, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the Ping send throws, its heartbeat text is never sent and the writer ends, so the log
// stays empty.
TEST(AgentWriter, FailedPingSendsNoHeartbeat) {
  Harness h(seeded(1h), [](const OutgoingMessage& m) -> asio::awaitable<void> {
    if (m.kind == Kind::Ping) throw std::runtime_error("reset");
    co_return;
  });
  h.run_for(50ms);
  EXPECT_TRUE(h.log->empty());
  EXPECT_TRUE(h.ended());
}

// A frame send stuck for an hour is interrupted by abort; since the hook never returns, the frame
// is never logged.
TEST(AgentWriter, AbortStopsASendInProgress) {
  Harness h(seeded(1h), [](const OutgoingMessage& m) -> asio::awaitable<void> {
    if (m.kind == Kind::Binary) co_await sleep(1h);
  });
  h.run_for(20ms);
  h.frames->send("stuck");
  h.run_for(20ms);
  h.abort.abort();
  h.run_for(100ms);
  EXPECT_TRUE(h.ended());
  EXPECT_TRUE(h.data_of(Kind::Binary).empty());
}

}  // namespace
}  // namespace varnolt
