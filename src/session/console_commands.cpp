/*
 * Handles the connect_to command. It reads the target, technician, view-only flag and optional
 * password, and rejects the invocation on bad arguments. It then adds the app, relay base and
 * shared session state, starts the console task and resolves at once without waiting for the task.
 */
#include <utility>

#include "core/command_args.h"
#include "session/console_session.h"
#include "session/session_commands.h"

namespace varnolt {

boost::asio::awaitable<void> connect_to(Invocation invocation) {
  ConsoleInputs inputs;
  try {
    inputs.target = arg_string(invocation.args, "connect_to", "target");
    inputs.technician = arg_string(invocation.args, "connect_to", "technician");
    inputs.view_only = arg_bool(invocation.args, "connect_to", "viewOnly");
    // An absent password becomes an empty string, which build_connect then leaves out.
    inputs.password = arg_opt_string(invocation.args, "connect_to", "password").value_or("");
  } catch (const InvalidArgs& e) {
    invocation.reject(e.what());
    co_return;
  }
  const AppState& state = *invocation.state;
  inputs.app = invocation.app;
  inputs.ws_base = state.ws_base;
  inputs.console_sender = state.console_sender;
  inputs.active_session = state.active_session;

  // Started first, then stored: an older handle is dropped without aborting its task.
  AbortHandle handle = spawn_console_task(invocation.app->runtime(), std::move(inputs));
  state.console_abort->set(std::move(handle));
  invocation.resolve(nullptr);
}

}  // namespace varnolt
