#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cell.h"
#include "session/console/console_events.h"

namespace varnolt {

// Reacts to one Text message from the relay on a console connection: "session_ready",
// "session_ended", "session_denied", "error", "frame" and "keepalive"; anything else (text that
// is not JSON, no text "type", another type) is dropped without a trace.
void handle_console_text(std::string_view text, Cell<std::optional<std::string>>& active_session,
                         const ConsoleEvents& events);

}  // namespace varnolt
