#include <functional>
#include <optional>
#include <string>

#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {

void queue_text(Cell<std::optional<OutgoingSender>>& cell, const std::string& text) {
  cell.with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(text));
  });
}

boost::asio::awaitable<void> end_session(Invocation invocation) {
  AppState& state = *invocation.state;

  const std::string session_id = state.active_session->get().value_or("");
  state.sharing->set(false);  // first, so no input is injected from here on
  if (std::function<void()> release = state.release_held_input->get()) release();
  const std::string end = end_message(session_id);
  queue_text(*state.agent_sender, end);
  // The abort comes before the "end" is queued: a console task that has not yet sent "connect"
  // sees it and never does, and one that has, published its queue before that; its writer
  // outlives the task and sends the "end" behind "connect".
  if (std::optional<AbortHandle> abort = state.console_abort->take()) abort->abort();
  queue_text(*state.console_sender, end);
  state.active_session->set(std::nullopt);
  state.shared_view_only->set(false);
  emit_quietly(*invocation.app, "session://ended", nullptr);
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace varnolt
