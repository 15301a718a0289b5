#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "session/agent/agent_supervisor.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

// The answer: the share that is live now, for a page that starts (again) while one goes on,
// with the "agent://sharing" members (no technician name is kept); null when none is.
nlohmann::json live_share(const AppState& state) {
  const std::optional<std::string> session = state.shared_session->get();
  const bool view_only = state.shared_view_only->get();
  if (!state.sharing->get() || !session) return nullptr;
  return {{"sessionId", *session}, {"technician", ""}, {"viewOnly", view_only}};
}

}  // namespace

boost::asio::awaitable<void> start_agent(Invocation invocation, Desktop desktop) {
  // The supervisor runs until the process ends; a later call finds it running and only answers.
  const bool running =
      invocation.state->agent_started->with([](bool& started) { return std::exchange(started, true); });
  if (running) {
    // A page that starts again never saw the request that waits: its requester hears no.
    AppState& state = *invocation.state;
    if (std::optional<PendingRequest> unseen = state.pending_request->take())
      queue_text(*state.agent_sender, auth_response_message(false, unseen->session_id));
    invocation.resolve(live_share(state));
    co_return;
  }
  boost::asio::co_spawn(invocation.app->runtime(),
                        agent_loop(invocation.app, invocation.state->ws_base, AgentCells::of(*invocation.state),
                                   agent_layers_on(desktop)),
                        [](std::exception_ptr) {});
  invocation.resolve(live_share(*invocation.state));
  co_return;
}

}  // namespace varnolt
