#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.h"

namespace varnolt::testing {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  bool operator==(const RecordedEvent&) const = default;
};

// An app handle that records every emitted event and runs its own multi-threaded runtime.
class RecordingAppHandle : public AppHandle {
 public:
  explicit RecordingAppHandle(int threads = 2);
  ~RecordingAppHandle() override;

  void emit(std::string_view event, const nlohmann::json& payload) override;
  // Records the event; while held, its `handled` waits for release_counted() (a page that is
  // behind), otherwise it runs at once.
  void emit_counted(std::string_view event, const nlohmann::json& payload, std::function<void()> handled) override;
  void hold_counted(bool hold);
  // Runs every waiting `handled`; how many there were.
  std::size_t release_counted();
  std::size_t held_count() const;
  boost::asio::any_io_executor runtime() override { return io_.get_executor(); }

  std::vector<RecordedEvent> events() const;
  std::vector<std::string> names() const;
  // Waits until `done` holds for the events so far; false on timeout.
  bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Waits for an event of that name (the n-th one, counting from 1).
  bool wait_for(const std::string& name, std::size_t nth = 1,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Called (outside the lock) for every event, from the emitting thread.
  void on_emit(std::function<void(const RecordedEvent&)> f);

  // Stops the runtime and joins its threads; pending tasks are destroyed. Call it from the
  // test's own thread, while the test holds its reference.
  void stop();

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> on_emit_;
  bool hold_counted_ = false;
  std::vector<std::function<void()>> held_;
};

}  // namespace varnolt::testing
