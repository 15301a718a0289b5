#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.h"
#include "session/console/console_events.h"
#include "session/console/frame_backlog.h"

namespace varnolt {

// GoesOn: the session goes on as it was; Ready: "session_ready" came, the session is live from
// now on; SessionOver: nothing more comes on its connection.
enum class ConsoleTextOutcome { GoesOn, Ready, SessionOver };

// Reacts to one Text message from the relay on a console connection: "session_ready",
// "session_ended", "session_denied", "error", "frame" and "keepalive"; anything else (text that
// is not JSON, no text "type", another type) is dropped without a trace. "frame" and "keepalive"
// reach the page through the session's backlog, as binary frames do. "session_ended" ends the
// session; "session_denied" and "error" end it only while it waits for "session_ready" (`live`
// false): in a live session they are shown and the session goes on.
ConsoleTextOutcome handle_console_text(std::string_view text, Cell<std::optional<std::string>>& active_session,
                                       const ConsoleEvents& events, const std::shared_ptr<FrameBacklog>& backlog,
                                       bool live);

}  // namespace varnolt
