#include <optional>
#include <string>
#include <utility>

#include "core/command_args.h"
#include "session/agent/live_share.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

constexpr const char* kNoLongerWaits = "Este pedido de acesso não está mais aguardando resposta.";

boost::asio::awaitable<void> answer_request(Invocation invocation, bool accepted, std::string session_id) {
  AppState& state = *invocation.state;

  // Taken only when it is the request the user answered, in one step: a newer request that
  // arrives meanwhile stays for the user to see.
  const std::optional<PendingRequest> pending =
      state.pending_request->with([&](std::optional<PendingRequest>& p) -> std::optional<PendingRequest> {
        if (!p || p->session_id != session_id) return std::nullopt;
        return std::exchange(p, std::nullopt);
      });
  if (!pending) {
    invocation.reject(kNoLongerWaits);
    co_return;
  }
  if (accepted) {
    open_live_share(AgentCells::of(state), *invocation.app, pending->session_id, pending->view_only);
    emit_quietly(
        *invocation.app, "agent://sharing",
        {{"sessionId", pending->session_id}, {"technician", pending->technician}, {"viewOnly", pending->view_only}});
  }
  // A refusal emits nothing: it ends no session, and a share that is live goes on.
  queue_text(*state.agent_sender, auth_response_message(accepted, pending->session_id));
  invocation.resolve(nullptr);
}

}  // namespace

boost::asio::awaitable<void> respond_request(Invocation invocation) {
  const bool accepted = arg_bool(invocation.args, "respond_request", "accepted");
  std::string session_id = arg_string(invocation.args, "respond_request", "sessionId");
  return answer_request(std::move(invocation), accepted, std::move(session_id));
}

}  // namespace varnolt
