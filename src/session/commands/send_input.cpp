#include <optional>
#include <string>

#include "core/command_args.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

boost::asio::awaitable<void> forward_input(Invocation invocation, InputFields event) {
  AppState& state = *invocation.state;

  const std::optional<std::string> session_id = state.active_session->get();
  if (!session_id) {
    invocation.reject("sem sessão");
    co_return;
  }
  queue_text(*state.console_sender, input_message(event, *session_id));
  invocation.resolve(nullptr);
}

}  // namespace

boost::asio::awaitable<void> send_input(Invocation invocation) {
  const nlohmann::json& args = invocation.args;
  InputFields event;
  event.kind = arg_string(args, "send_input", "kind");
  event.x = arg_opt_number(args, "send_input", "x");
  event.y = arg_opt_number(args, "send_input", "y");
  event.button = arg_opt_string(args, "send_input", "button");
  event.action = arg_opt_string(args, "send_input", "action");
  event.key = arg_opt_string(args, "send_input", "key");
  event.text = arg_opt_string(args, "send_input", "text");
  return forward_input(std::move(invocation), std::move(event));
}

}  // namespace varnolt
