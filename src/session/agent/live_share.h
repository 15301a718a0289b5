#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.h"
#include "session/agent/agent_cells.h"

namespace varnolt {

// The agent's one live share of this screen. Letting a session in, ending it and admitting its
// input go through here, so that the cells never name two technicians at once.

// True for an id this screen can be shared under: not empty, and no longer than a frame packet
// carries (kMaxFramePacketSessionId bytes). A request under any other id is refused unseen.
bool can_share(std::string_view session_id);

// True while input of `session_id` may reach this desktop: the screen is shared under that id,
// not view-only. Input of an earlier or unknown session, or without an id, is not admitted.
bool input_admitted(const AgentCells& cells, const std::optional<std::string>& session_id);

// Ends the live share, if there is one: from the first step no input is admitted, the buttons
// its input holds are let go (after an injection under way), then the cells are cleared. Tells
// neither the relay nor the page. Returns the id that was live.
std::optional<std::string> stop_live_share(const AgentCells& cells);

// Makes `session_id` the live share. Another share that is live is ended first: the relay hears
// "end" with its id on the agent's queue and the page "agent://ended" (emit_agent_ended).
void open_live_share(const AgentCells& cells, AppHandle& app, const std::string& session_id, bool view_only);

// "agent://ended": the agent's session `session_id` is over, a live share or a request that
// waited for the user; `reason` is the text to show, or null.
void emit_agent_ended(AppHandle& app, const std::string& session_id, const nlohmann::json& reason);

// Queues "end" for `session_id` on the agent's connection, when there is one.
void queue_agent_end(const AgentCells& cells, const std::string& session_id);

}  // namespace varnolt
