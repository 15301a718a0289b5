#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cell.h"
#include "core/outgoing_message.h"
#include "core/password_throttle.h"
#include "core/relay_links.h"

namespace varnolt {

// An access request that waits for the local user's answer.
struct PendingRequest {
  std::string session_id;
  bool view_only = false;
  std::string technician;  // as the dialog shows it
  bool operator==(const PendingRequest&) const = default;
};

// Width and height in pixels.
struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A position on the desktop in pixels, in the coordinates that input synthesis takes.
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Stops a running task where it waits. Copies share the same task.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::function<void()> abort)
      : abort_(std::make_shared<std::function<void()>>(std::move(abort))) {}
  void abort() const {
    if (abort_ && *abort_) (*abort_)();
  }

 private:
  std::shared_ptr<std::function<void()>> abort_;
};

// The one application state record, shared by every command and task; each cell is held by
// reference count by the tasks that use it.
struct AppState {
  std::string ws_base;
  SharedCell<std::optional<std::string>> device_token = make_cell<std::optional<std::string>>();
  SharedCell<std::optional<OutgoingSender>> agent_sender = make_cell<std::optional<OutgoingSender>>();
  SharedCell<std::optional<OutgoingSender>> console_sender = make_cell<std::optional<OutgoingSender>>();
  // The console role: the session in which this device views another one.
  SharedCell<std::optional<std::string>> console_session = make_cell<std::optional<std::string>>();
  // The agent role: at most one live share of this screen (its id, view-only flag and whether it
  // streams), and the request that waits for the user.
  SharedCell<std::optional<std::string>> shared_session = make_cell<std::optional<std::string>>();
  SharedCell<std::optional<PendingRequest>> pending_request = make_cell<std::optional<PendingRequest>>();
  SharedCell<bool> sharing = make_cell<bool>(false);
  SharedCell<bool> shared_view_only = make_cell<bool>(false);
  SharedCell<std::optional<AbortHandle>> console_abort = make_cell<std::optional<AbortHandle>>();
  SharedCell<Size> frame_size = make_cell<Size>(Size{1920, 1080});
  SharedCell<Size> screen_size = make_cell<Size>(Size{1920, 1080});
  // Where the captured monitor's top-left corner sits on the desktop; written with screen_size.
  SharedCell<Point> screen_origin = make_cell<Point>(Point{0, 0});
  // Outlives each agent connection: a reconnect does not reset the delay.
  std::shared_ptr<PasswordThrottle> password_throttle = std::make_shared<PasswordThrottle>();
  // Set by the agent connection while it runs: releases the buttons its injected input holds.
  // It waits for an injection under way, which checks the live share in the same step.
  SharedCell<std::function<void()>> release_held_input = make_cell<std::function<void()>>();
  // Set by the first start_agent: one agent supervisor per state, however often the page asks.
  SharedCell<bool> agent_started = make_cell<bool>(false);
  // The relay links that are open, and whether the program is ending (end_every_session).
  std::shared_ptr<RelayLinks> relay_links = std::make_shared<RelayLinks>();
};

}  // namespace varnolt
