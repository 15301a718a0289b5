/*
 * Keeps a failure count and the time until which checks are refused, both behind one mutex; the
 * injected clock is asked for "now" on every reading.
 */
#include "core/password_throttle.h"

#include <algorithm>
#include <utility>

namespace varnolt {

PasswordThrottle::PasswordThrottle(Clock clock) : clock_(std::move(clock)) {}

std::chrono::milliseconds PasswordThrottle::wait_left() const {
  std::lock_guard lock(mutex_);
  // With no failure on record, blocked_until_ is not consulted.
  if (failures_ == 0) return std::chrono::milliseconds::zero();
  const auto left = blocked_until_ - clock_();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::milliseconds::zero();
  // Rounded up: a wait shorter than a millisecond still counts.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

void PasswordThrottle::failed() {
  std::lock_guard lock(mutex_);
  ++failures_;
  std::chrono::milliseconds delay = kFirstDelay;
  // The delay doubles per failure, and the loop stops at the cap, so a huge count cannot overflow.
  // Failures 1, 2 and 3 give 1 s, 2 s and 4 s; the ninth gives 256 s, and from the tenth on the
  // delay is 300 s.
  for (std::uint32_t i = 1; i < failures_ && delay < kLongestDelay; ++i) delay *= 2;
  blocked_until_ = clock_() + std::min(delay, kLongestDelay);
}

void PasswordThrottle::succeeded() {
  std::lock_guard lock(mutex_);
  failures_ = 0;
  blocked_until_ = {};
}

}  // namespace varnolt
