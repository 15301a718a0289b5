#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace varnolt {

// The program's open relay links, counted so that its end can wait a while for them to close.
class RelayLinks {
 public:
  // Held from a link's open to the end of its transport; dropping the last copy counts the link
  // closed.
  std::shared_ptr<void> hold();
  // Marks the program's end: from then on no agent link is opened again.
  void end() { ending_.store(true); }
  bool ending() const { return ending_.load(); }
  // Waits until no link is held or `deadline` has passed; true when none is.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);
  int open() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    int open = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<bool> ending_{false};
};

}  // namespace varnolt
