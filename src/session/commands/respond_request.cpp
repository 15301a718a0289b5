#include <optional>
#include <string>

#include "core/command_args.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

boost::asio::awaitable<void> answer_request(Invocation invocation, bool accepted) {
  AppState& state = *invocation.state;

  const std::optional<PendingRequest> pending = state.pending_request->get();
  if (!pending) {
    invocation.reject("nenhum pedido");
    co_return;
  }
  if (accepted) {
    // shared_view_only is in place before sharing turns on: the input rule reads both.
    state.active_session->set(pending->session_id);
    state.shared_view_only->set(pending->view_only);
    state.sharing->set(true);
    emit_quietly(*invocation.app, "agent://sharing",
                 {{"sessionId", pending->session_id}, {"technician", "Técnico"}, {"viewOnly", false}});
  } else {
    emit_quietly(*invocation.app, "session://ended", nullptr);
  }
  queue_text(*state.agent_sender, auth_response_message(accepted, pending->session_id));
  state.pending_request->set(std::nullopt);
  invocation.resolve(nullptr);
}

}  // namespace

boost::asio::awaitable<void> respond_request(Invocation invocation) {
  const bool accepted = arg_bool(invocation.args, "respond_request", "accepted");
  return answer_request(std::move(invocation), accepted);
}

}  // namespace varnolt
