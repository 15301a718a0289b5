#include <utility>

#include "core/command_args.h"
#include "session/commands/session_commands.h"
#include "session/console/console_session.h"

namespace varnolt {
namespace {

boost::asio::awaitable<void> start_console(Invocation invocation, ConsoleInputs inputs) {
  const AppState& state = *invocation.state;
  inputs.app = invocation.app;
  inputs.ws_base = state.ws_base;
  inputs.console_sender = state.console_sender;
  inputs.active_session = state.console_session;
  inputs.relay_links = state.relay_links;

  // One console session at a time: an older one ends with its connection, silently, so that
  // its events never mix with the new one's.
  end_console_connection(*invocation.state);
  AbortHandle handle = spawn_console_task(invocation.app->runtime(), std::move(inputs));
  state.console_abort->set(std::move(handle));
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace

boost::asio::awaitable<void> connect_to(Invocation invocation) {
  ConsoleInputs inputs;
  inputs.target = arg_string(invocation.args, "connect_to", "target");
  inputs.technician = arg_string(invocation.args, "connect_to", "technician");
  inputs.view_only = arg_bool(invocation.args, "connect_to", "viewOnly");
  inputs.password = arg_opt_string(invocation.args, "connect_to", "password").value_or("");
  return start_console(std::move(invocation), std::move(inputs));
}

}  // namespace varnolt
