/*
 * Fakes the app handle: emitted events are appended under one mutex, and a condition variable
 * wakes waiters, while a pool of threads runs an io_context as the runtime. Counted emits can be
 * held, as for a page that lags, until release_counted runs them. The emit hook and the counted
 * handlers run outside the lock, so they may call back into the handle.
 */
#include "support/fakes/recording_app_handle.h"

namespace varnolt::testing {

// The work guard keeps run() from returning on an empty queue, so the threads live until stop().
RecordingAppHandle::RecordingAppHandle(int threads) : work_(io_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

RecordingAppHandle::~RecordingAppHandle() { stop(); }

void RecordingAppHandle::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so the calling one is detached. After clear(), the destructor's
    // second stop() has nothing to join.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last reference went on a runtime thread
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void RecordingAppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  RecordedEvent recorded{std::string(event), payload};
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard lock(mutex_);
    events_.push_back(recorded);
    hook = on_emit_;
  }
  // The hook is a copy taken under the lock, so on_emit may replace it while this one runs.
  changed_.notify_all();
  if (hook) hook(recorded);
}

void RecordingAppHandle::emit_counted(std::string_view event, const nlohmann::json& payload,
                                      std::function<void()> handled) {
  emit(event, payload);
  {
    std::lock_guard lock(mutex_);
    // The event is already recorded, so a held emit still shows in events(). hold_counted(false)
    // does not run the held handlers; only release_counted does.
    if (hold_counted_) {
      held_.push_back(std::move(handled));
      return;
    }
  }
  handled();
}

void RecordingAppHandle::hold_counted(bool hold) {
  std::lock_guard lock(mutex_);
  hold_counted_ = hold;
}

std::size_t RecordingAppHandle::release_counted() {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(mutex_);
    waiting.swap(held_);
  }
  for (auto& handled : waiting) handled();
  return waiting.size();
}

std::size_t RecordingAppHandle::held_count() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void RecordingAppHandle::on_emit(std::function<void(const RecordedEvent&)> f) {
  std::lock_guard lock(mutex_);
  on_emit_ = std::move(f);
}

std::vector<RecordedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingAppHandle::names() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.name);
  return out;
}

bool RecordingAppHandle::wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // done runs with the lock held, so it must not call events() or anything else that takes the
  // mutex.
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool RecordingAppHandle::wait_for(const std::string& name, std::size_t nth, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<RecordedEvent>& events) {
        std::size_t seen = 0;
        for (const auto& e : events)
          if (e.name == name && ++seen == nth) return true;
        return false;
      },
      timeout);
}

}  // namespace varnolt::testing
