#include <optional>
#include <string>

#include "core/command_args.h"
#include "session/relay_protocol.h"
#include "session/session_commands.h"

namespace varnolt {
namespace {

// Queues a Text message when a sender is present; a queue whose writer has gone drops it.
void queue_text(Cell<std::optional<OutgoingSender>>& cell, const std::string& text) {
  cell.with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(text));
  });
}

}  // namespace

boost::asio::awaitable<void> respond_request(Invocation invocation) {
  bool accepted = false;
  try {
    accepted = arg_bool(invocation.args, "respond_request", "accepted");
  } catch (const InvalidArgs& e) {
    invocation.reject(e.what());
    co_return;
  }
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

boost::asio::awaitable<void> end_session(Invocation invocation) {
  AppState& state = *invocation.state;

  const std::string session_id = state.active_session->get().value_or("");
  state.sharing->set(false);  // first, so no input is injected from here on
  const std::string end = end_message(session_id);
  queue_text(*state.agent_sender, end);
  queue_text(*state.console_sender, end);
  // The "end" is queued before the abort; the console writer outlives its task and sends it.
  if (std::optional<AbortHandle> abort = state.console_abort->take()) abort->abort();
  state.active_session->set(std::nullopt);
  state.shared_view_only->set(false);
  emit_quietly(*invocation.app, "session://ended", nullptr);
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace varnolt
