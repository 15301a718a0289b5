#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/channel_core.h"

namespace varnolt {

namespace detail {
template <class T>
struct QueueShared : ChannelCore {  // notify: after a push and when the last sender goes
  std::deque<T> items;
  std::size_t senders = 0;
};
}  // namespace detail

// Sending half of an unbounded queue. Copyable; the receiver sees "closed" once every copy is gone.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueShared<T>> s) : shared_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : shared_(o.shared_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : shared_(std::move(o.shared_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(shared_, o.shared_);
    return *this;
  }
  ~QueueSender() { detach(); }

  // Queues a value; false when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!shared_) return false;
    std::unique_lock lock(shared_->mutex);
    if (!shared_->receiver_alive) return false;
    shared_->items.push_back(std::move(value));
    shared_->poke(lock);
    return true;
  }
  bool receiver_gone() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_alive;
  }
  // True when both senders feed the same queue.
  bool same_queue(const QueueSender& o) const { return shared_ == o.shared_; }

 private:
  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void detach() {
    if (!shared_) return;
    std::unique_lock lock(shared_->mutex);
    if (--shared_->senders == 0) shared_->poke(lock);
    shared_.reset();
  }
  std::shared_ptr<detail::QueueShared<T>> shared_;
};

// Receiving half; one owner. Dropping it makes every later send fail.
template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueShared<T>> s) : shared_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  ~QueueReceiver() {
    if (!shared_) return;
    std::function<void()> notify;  // released after the lock
    std::lock_guard lock(shared_->mutex);
    notify = shared_->drop_receiver();
    shared_->items.clear();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->items.empty()) return std::nullopt;
    T v = std::move(shared_->items.front());
    shared_->items.pop_front();
    return v;
  }
  bool ready() const {
    std::lock_guard lock(shared_->mutex);
    return !shared_->items.empty();
  }
  // No value left and no sender left: nothing will ever arrive.
  bool closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->items.empty() && shared_->senders == 0;
  }
  // f is called (from the sending thread, without the queue's lock) after every push and when
  // the last sender goes away.
  void set_notify(std::function<void()> f) { shared_->set_notify(std::move(f)); }

 private:
  std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue() {
  auto shared = std::make_shared<detail::QueueShared<T>>();
  return {QueueSender<T>(shared), QueueReceiver<T>(shared)};
}

}  // namespace varnolt
