#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "session/media/capture_loop.h"

namespace varnolt::testing {

// The capture threads that still run. They are detached and end by themselves once their
// connection has ended. A test waits for none before it stops the runtime: a capture thread's
// last frame wakes the writer by posting to the runtime, which must not race with its
// destruction, and one still closing its display would race with libX11's own clean-up.
class CaptureThreads : public std::enable_shared_from_this<CaptureThreads> {
 public:
  using Capture = std::function<void(CaptureLoopInputs)>;

  // The layers' capture, counted while it runs.
  Capture counted(Capture capture) {
    return [self = shared_from_this(), capture = std::move(capture)](CaptureLoopInputs inputs) {
      struct Count {
        CaptureThreads& threads;
        explicit Count(CaptureThreads& t) : threads(t) { threads.change(+1); }
        ~Count() { threads.change(-1); }
      } count(*self);
      capture(std::move(inputs));
    };
  }

  bool wait_until_none(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }

 private:
  void change(int by) {
    std::lock_guard lock(mutex_);
    running_ += by;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

}  // namespace varnolt::testing
