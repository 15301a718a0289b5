#include <optional>
#include <string>

#include "core/command_args.h"
#include "session/relay_protocol.h"
#include "session/session_commands.h"

namespace varnolt {

boost::asio::awaitable<void> send_input(Invocation invocation) {
  InputFields event;
  try {
    const nlohmann::json& args = invocation.args;
    event.kind = arg_string(args, "send_input", "kind");
    event.x = arg_opt_number(args, "send_input", "x");
    event.y = arg_opt_number(args, "send_input", "y");
    event.button = arg_opt_string(args, "send_input", "button");
    event.action = arg_opt_string(args, "send_input", "action");
    event.key = arg_opt_string(args, "send_input", "key");
    event.text = arg_opt_string(args, "send_input", "text");
  } catch (const InvalidArgs& e) {
    invocation.reject(e.what());
    co_return;
  }
  AppState& state = *invocation.state;

  const std::optional<std::string> session_id = state.active_session->get();
  if (!session_id) {
    invocation.reject("sem sessão");
    co_return;
  }
  state.console_sender->with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(input_message(event, *session_id)));
  });
  invocation.resolve(nullptr);
}

}  // namespace varnolt
