#include "core/relay_links.h"

#include <utility>

namespace varnolt {

namespace {

// One open link; the count outlives the RelayLinks, as a link may end after the state is gone.
template <class Shared>
class Held {
 public:
  explicit Held(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->open;
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    {
      std::lock_guard lock(shared_->mutex);
      --shared_->open;
    }
    shared_->changed.notify_all();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<void> RelayLinks::hold() { return std::make_shared<Held<Shared>>(shared_); }

bool RelayLinks::wait_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_until(lock, deadline, [&] { return shared_->open == 0; });
}

int RelayLinks::open() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

}  // namespace varnolt
