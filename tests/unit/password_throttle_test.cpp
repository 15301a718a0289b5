/*
 * Drives PasswordThrottle with a fake clock: the fixture's lambda reads the member now, and
 * advance moves it, so delays are checked to the millisecond without sleeping. After n failures in
 * a row, the wait is one second doubled n - 1 times, capped at kLongestDelay (five minutes). The
 * wait counts from the latest failure, and a success resets the doubling.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/password_throttle.h"

namespace varnolt {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class Throttle : public ::testing::Test {
 protected:
  void advance(milliseconds by) { now += by; }

  std::chrono::steady_clock::time_point now{};
  // now is declared before throttle, so it is set before the throttle that reads it through the
  // lambda is built.
  PasswordThrottle throttle{[this] { return now; }};
};

TEST_F(Throttle, NoDelayBeforeTheFirstFailure) { EXPECT_EQ(throttle.wait_left(), milliseconds::zero()); }

TEST_F(Throttle, DelayDoublesWithEachFailureUpToFiveMinutes) {
  // 256 s is the ninth failure; the tenth would double to 512 s and is held at 300 s.
  const milliseconds expected[] = {seconds(1),  seconds(2),   seconds(4),   seconds(8), seconds(16), seconds(32),
                                   seconds(64), seconds(128), seconds(256), minutes(5), minutes(5),  minutes(5)};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    throttle.failed();
    EXPECT_EQ(throttle.wait_left(), expected[i]) << "after failure " << i + 1;
    advance(expected[i] - milliseconds(1));
    EXPECT_EQ(throttle.wait_left(), milliseconds(1)) << "one millisecond before the end of delay " << i + 1;
    advance(milliseconds(1));
    EXPECT_EQ(throttle.wait_left(), milliseconds::zero()) << "at the end of delay " << i + 1;
  }
}

TEST_F(Throttle, ManyFailuresStayAtTheLongestDelay) {
  for (int i = 0; i < 200; ++i) throttle.failed();
  EXPECT_EQ(throttle.wait_left(), PasswordThrottle::kLongestDelay);
}

TEST_F(Throttle, TheDelayRunsFromTheLatestFailure) {
  throttle.failed();
  advance(seconds(1));
  throttle.failed();
  advance(milliseconds(500));
  // The second failure at t = 1 s sets a 2 s wait from that moment, so 500 ms later 1500 ms
  // remain, not what was left of the first delay.
  EXPECT_EQ(throttle.wait_left(), milliseconds(1500));
}

TEST_F(Throttle, ASuccessResetsTheDoubling) {
  for (int i = 0; i < 5; ++i) throttle.failed();
  advance(minutes(1));
  throttle.succeeded();
  EXPECT_EQ(throttle.wait_left(), milliseconds::zero());
  throttle.failed();
  EXPECT_EQ(throttle.wait_left(), seconds(1)) << "the next failure starts again at one second";
}

TEST_F(Throttle, PartsOfAMillisecondCountAsWaiting) {
  throttle.failed();
  now += seconds(1) - std::chrono::microseconds(10);
  // 10 µs remain, which wait_left rounds up to 1 ms instead of down to zero.
  EXPECT_EQ(throttle.wait_left(), milliseconds(1));
}

}  // namespace
}  // namespace varnolt
