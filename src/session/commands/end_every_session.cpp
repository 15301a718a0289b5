#include "session/commands/end_every_session.h"

#include <optional>
#include <string>

#include "session/agent/live_share.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {

void end_every_session(AppState& state) {
  state.relay_links->end();

  // The agent's queue keeps their order: the share's "end", the refusal, then the Close.
  const AgentCells cells = AgentCells::of(state);
  if (const std::optional<std::string> ended = stop_live_share(cells)) queue_agent_end(cells, *ended);
  if (const std::optional<PendingRequest> waiting = state.pending_request->take())
    queue_text(*state.agent_sender, auth_response_message(false, waiting->session_id));
  state.agent_sender->with([](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::close());
  });

  // The console's writer sends "end" and closes its link once the session has let its queue go.
  end_console_connection(state);
}

}  // namespace varnolt
