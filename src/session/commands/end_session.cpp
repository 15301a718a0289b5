#include <functional>
#include <optional>
#include <string>

#include "core/command_args.h"
#include "session/agent/live_share.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

// Which role the call ends: `role` "agent" (the share of this screen), "console" (the viewing of
// another device, or a connect that waits), or both when the call names none.
struct EndedRoles {
  bool agent = true;
  bool console = true;
};

EndedRoles ended_roles(const nlohmann::json& args) {
  const std::optional<std::string> role = arg_opt_string(args, "end_session", "role");
  if (!role) return {};
  if (*role == "agent") return {true, false};
  if (*role == "console") return {false, true};
  throw InvalidArgs("invalid args `role` for command `end_session`: expected \"agent\" or \"console\"");
}

// The live share ends; "end" goes to the relay only for a share that was live, so that it never
// names a request that still waits for the user.
void end_share(AppState& state, AppHandle& app) {
  const AgentCells cells = AgentCells::of(state);
  if (std::optional<std::string> ended = stop_live_share(cells)) {
    queue_agent_end(cells, *ended);
    emit_agent_ended(app, *ended, nullptr);
  }
}

void end_viewing(AppState& state, AppHandle& app) {
  end_console_connection(state);
  state.console_session->set(std::nullopt);
  emit_quietly(app, "session://ended", nullptr);
}

boost::asio::awaitable<void> end_roles(Invocation invocation, EndedRoles roles) {
  AppState& state = *invocation.state;
  if (roles.agent) end_share(state, *invocation.app);
  if (roles.console) end_viewing(state, *invocation.app);
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace

void end_console_connection(AppState& state) {
  const std::string end = end_message(state.console_session->get().value_or(""));
  // The abort comes before the "end" is queued: a console task that has not yet sent "connect"
  // sees it and never does, and one that has, published its queue before that; its writer
  // outlives the task, sends the "end" behind "connect" and, with the cell's sender gone, closes
  // the connection.
  if (std::optional<AbortHandle> abort = state.console_abort->take()) abort->abort();
  state.console_sender->with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(end));
    sender.reset();
  });
}

void queue_text(Cell<std::optional<OutgoingSender>>& cell, const std::string& text) {
  cell.with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(text));
  });
}

boost::asio::awaitable<void> end_session(Invocation invocation) {
  const EndedRoles roles = ended_roles(invocation.args);
  return end_roles(std::move(invocation), roles);
}

}  // namespace varnolt
