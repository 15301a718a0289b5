#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace varnolt::detail {

// The lock, the receiver's liveness and the wake-up callback that both channel kinds share.
struct ChannelCore {
  std::mutex mutex;
  bool receiver_alive = true;
  std::function<void()> notify;

  // Releases the lock, then calls the callback (which may take other locks).
  void poke(std::unique_lock<std::mutex>& lock) {
    auto n = notify;
    lock.unlock();
    if (n) n();
  }
  // With the lock held: the receiver is gone and nobody waits any more, so a late sender calls
  // nothing. The callback is handed back to be released after the lock.
  [[nodiscard]] std::function<void()> drop_receiver() {
    receiver_alive = false;
    return std::exchange(notify, nullptr);
  }
  void set_notify(std::function<void()> f) {
    std::lock_guard lock(mutex);
    notify = std::move(f);
  }
};

}  // namespace varnolt::detail
