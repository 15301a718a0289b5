#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnolt::webview {

// At most this many events are on their way to the page's script at once; the rest wait here.
inline constexpr std::size_t kPageEventsInFlight = 8;

// One event for the page. `held` is released once the page has run the event's listeners, or
// once the event was dropped or replaced on the way.
struct PageEvent {
  std::string name;
  nlohmann::ordered_json payload;
  std::shared_ptr<void> held;
};

// How an event waits for the page.
struct EventPlace {
  // Non-empty for an event of which only the newest matters: a newer one of the same slot
  // replaces an older one that has not gone to the page yet. Empty: kept, in order.
  std::string slot;
  // The session whose request or share the event announces; empty when none.
  std::string announces;
  // The session whose request or share the event ends; empty when none.
  std::string ends;
};

// The place of each event that the back end sends: the welcome, the status line, the request
// waiting for the user, the share by password, the console's ready, error and end are
// newest-only; frames and keepalives (bounded by their sender), the console's waiting and closed
// (one per connect of the user) and the agent's ends are kept in order.
EventPlace place_of(std::string_view name, const nlohmann::ordered_json& payload);

// The events on their way from the back end to the page, in the order they were sent. What
// waits is bounded whatever arrives: a newest-only event replaces the undelivered older one of
// its slot and goes behind everything sent before it; when that older one announced a session,
// the undelivered ends of that session go with it, since the page never saw what they end.
// An event that is never delivered therefore never reorders against those that depend on it.
// put is safe from any thread; take and handled are called by the one thread that delivers.
class PageMailbox {
 public:
  explicit PageMailbox(std::size_t in_flight_limit = kPageEventsInFlight) : limit_(in_flight_limit) {}

  // Adds an event. True when the caller is to run a drain (take until nothing comes): the event
  // can go now and no drain is under way or asked for.
  bool put(PageEvent event);
  // The next event to deliver, counted in flight until handled(); nothing when none waits or the
  // page has enough in flight, which ends the drain.
  std::optional<PageEvent> take();
  // The page has handled one taken event. True when the caller is to run a drain.
  bool handled();

  std::size_t waiting() const;
  std::size_t in_flight() const;

 private:
  struct Entry {
    PageEvent event;
    EventPlace place;
  };
  bool drain_due() const;  // under the lock

  mutable std::mutex mutex_;
  const std::size_t limit_;
  std::deque<Entry> queue_;
  std::size_t in_flight_ = 0;
  bool draining_ = false;
};

}  // namespace varnolt::webview
