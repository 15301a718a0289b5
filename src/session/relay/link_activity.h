#pragma once

#include <chrono>
#include <cstdint>

namespace varnolt {

// What a connection's socket has moved, and how long it has been quiet. Quiet time runs while
// nothing arrives and no write is moving: a write's time counts as life once it moves bytes,
// as quiet when it ends having moved nothing, and as quiet for now while it waits. Apart from
// that, a write that waits is stalled for as long as it has waited, whatever arrives meanwhile.
// Not thread-safe: the connection's strand alone calls it.
class LinkActivity {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinkActivity(Clock::time_point now) : mark_(now) {}

  // Bytes arrived: the quiet time starts again.
  void received(Clock::time_point now);
  // A socket write starts waiting for the link; one at a time.
  void write_started(Clock::time_point now);
  // The write started last has ended; `moved` when it carried at least one byte.
  void write_ended(Clock::time_point now, bool moved);

  Clock::duration quiet(Clock::time_point now) const { return quiet_ + (now - mark_); }
  Clock::duration stalled(Clock::time_point now) const { return writing_ ? now - write_start_ : Clock::duration{}; }
  // Counts the arrivals: a change tells that something came since the last look.
  std::uint64_t arrivals() const { return arrivals_; }

 private:
  Clock::duration quiet_{};  // counted up to mark_
  Clock::time_point mark_;
  bool writing_ = false;
  Clock::time_point write_start_;
  std::uint64_t arrivals_ = 0;
};

}  // namespace varnolt
