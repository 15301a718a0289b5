#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/app_handle.h"
#include "session/agent/agent_cells.h"

namespace varnolt {

// What the handlers of one agent connection work with.
struct AgentHandlerContext {
  std::shared_ptr<AppHandle> app;
  AgentCells cells;
  OutgoingSender own;  // the connection's own sender ("auth_response")
  AgentLayers::Inject inject;
};

// Handles one Text message from the relay: "welcome", "session_request", "input" and
// "session_ended"; anything else is ignored. May block (file access, input injection); never
// throws.
void handle_agent_text(std::string_view text, const AgentHandlerContext& context);

}  // namespace varnolt
