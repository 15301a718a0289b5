#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel_core.h"

namespace varnolt {

namespace detail {
template <class T>
struct LatestShared : ChannelCore {
  std::optional<T> value;
  std::uint64_t version = 0;
  bool sender_alive = true;
};
}  // namespace detail

// Sending half of a one-slot channel: a new value replaces one not yet taken. One owner.
template <class T>
class LatestSender {
 public:
  explicit LatestSender(std::shared_ptr<detail::LatestShared<T>> s) : shared_(std::move(s)) {}
  LatestSender(LatestSender&&) noexcept = default;
  LatestSender& operator=(LatestSender&&) noexcept = default;
  LatestSender(const LatestSender&) = delete;
  ~LatestSender() {
    if (!shared_) return;
    std::unique_lock lock(shared_->mutex);
    shared_->sender_alive = false;
    shared_->poke(lock);
  }

  // Stores the value as the newest; false when the receiver is gone.
  bool send(T value) {
    std::unique_lock lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->value = std::move(value);
    ++shared_->version;
    shared_->poke(lock);
    return true;
  }
  bool receiver_gone() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }
  // True while the last value sent waits for the receiver to take it; a send now would replace it.
  bool pending() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value.has_value();
  }

 private:
  std::shared_ptr<detail::LatestShared<T>> shared_;
};

// Receiving half: knows whether a value newer than the last one seen is there.
template <class T>
class LatestReceiver {
 public:
  explicit LatestReceiver(std::shared_ptr<detail::LatestShared<T>> s) : shared_(std::move(s)) {}
  LatestReceiver(LatestReceiver&&) noexcept = default;
  LatestReceiver& operator=(LatestReceiver&&) noexcept = default;
  LatestReceiver(const LatestReceiver&) = delete;
  ~LatestReceiver() {
    if (!shared_) return;
    std::function<void()> notify;  // released after the lock
    std::lock_guard lock(shared_->mutex);
    notify = shared_->drop_receiver();
    shared_->value.reset();
  }

  bool has_new() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }
  // The newest value if it was not taken yet; marks it as seen.
  std::optional<T> take_new() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->version == seen_) return std::nullopt;
    seen_ = shared_->version;
    return std::exchange(shared_->value, std::nullopt);
  }
  bool sender_gone() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->sender_alive;
  }
  // f is called (from the sending thread, without the lock) after every send and when the
  // sender goes away.
  void set_notify(std::function<void()> f) { shared_->set_notify(std::move(f)); }

 private:
  std::shared_ptr<detail::LatestShared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<LatestSender<T>, LatestReceiver<T>> make_latest_channel() {
  auto shared = std::make_shared<detail::LatestShared<T>>();
  return {LatestSender<T>(shared), LatestReceiver<T>(shared)};
}

}  // namespace varnolt
