#include "shell/page_mailbox.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace varnolt::webview {
namespace {

std::string session_of(const nlohmann::ordered_json& payload) {
  if (!payload.is_object()) return {};
  const auto id = payload.find("sessionId");
  return id != payload.end() && id->is_string() ? id->get<std::string>() : std::string();
}

}  // namespace

EventPlace place_of(std::string_view name, const nlohmann::ordered_json& payload) {
  if (name == "agent://request" || name == "agent://sharing") {
    // A session id names what a later end refers to; an empty one still replaces.
    return {std::string(name), session_of(payload), {}};
  }
  if (name == "agent://ended") return {{}, {}, session_of(payload)};
  if (name == "session://ended") {
    // Only a text changes the status line: an end without one never replaces an end with one.
    const bool text = payload.is_string() && !payload.get_ref<const std::string&>().empty();
    return {text ? "session://ended" : "session://ended/quiet", {}, {}};
  }
  if (name == "agent://welcome" || name == "agent://status" || name == "console://ready" || name == "console://error")
    return {std::string(name), {}, {}};
  return {};
}

bool PageMailbox::drain_due() const { return !draining_ && !queue_.empty() && in_flight_ < limit_; }

bool PageMailbox::put(PageEvent event) {
  EventPlace place = place_of(event.name, event.payload);
  std::vector<Entry> dropped;  // released after the lock: their holders may call back
  std::lock_guard lock(mutex_);
  if (!place.slot.empty()) {
    const auto older =
        std::find_if(queue_.begin(), queue_.end(), [&](const Entry& e) { return e.place.slot == place.slot; });
    if (older != queue_.end()) {
      const std::string announced = older->place.announces;
      dropped.push_back(std::move(*older));
      auto after = queue_.erase(older);
      if (!announced.empty()) {
        const auto ends =
            std::stable_partition(after, queue_.end(), [&](const Entry& e) { return e.place.ends != announced; });
        std::move(ends, queue_.end(), std::back_inserter(dropped));
        queue_.erase(ends, queue_.end());
      }
    }
  }
  queue_.push_back({std::move(event), std::move(place)});
  if (!drain_due()) return false;
  draining_ = true;
  return true;
}

std::optional<PageEvent> PageMailbox::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty() || in_flight_ >= limit_) {
    draining_ = false;
    return std::nullopt;
  }
  PageEvent event = std::move(queue_.front().event);
  queue_.pop_front();
  ++in_flight_;
  return event;
}

bool PageMailbox::handled() {
  std::lock_guard lock(mutex_);
  if (in_flight_ > 0) --in_flight_;
  if (!drain_due()) return false;
  draining_ = true;
  return true;
}

std::size_t PageMailbox::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t PageMailbox::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

}  // namespace varnolt::webview
