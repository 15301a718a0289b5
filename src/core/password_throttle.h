#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace varnolt {

// Slows down password guessing: after a wrong password, further attempts are refused without
// checking until a delay has passed. The delay is 1 s after the first failure and doubles with
// each further one, up to 5 minutes; a right password resets it. Thread-safe.
class PasswordThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kLongestDelay{5 * 60 * 1000};

  explicit PasswordThrottle(Clock clock = std::chrono::steady_clock::now);

  // Time left before a password may be checked again; zero when it may be checked now.
  std::chrono::milliseconds wait_left() const;
  // A checked password was wrong: the next delay starts now.
  void failed();
  // A checked password was right: no delay any more.
  void succeeded();

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  std::uint32_t failures_ = 0;
  std::chrono::steady_clock::time_point blocked_until_{};
};

}  // namespace varnolt
