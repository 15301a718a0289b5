#include <optional>
#include <string>

#include "base/stage_trace.h"
#include "core/command_args.h"
#include "session/commands/session_commands.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

// The call's answer, given on the runtime like every session command's.
boost::asio::awaitable<void> answer_input(Invocation invocation, bool had_session) {
  if (had_session) {
    invocation.resolve(nullptr);
  } else {
    invocation.reject("sem sessão");
  }
  co_return;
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
  // Queued here, on the calling thread, so the messages leave in the order of the calls: a
  // "down" queued by a task of its own could overtake the "up" made after it.
  AppState& state = *invocation.state;
  const std::optional<std::string> session_id = state.console_session->get();
  stage_mark("input-command");
  if (session_id) queue_text(*state.console_sender, input_message(event, *session_id));
  return answer_input(std::move(invocation), session_id.has_value());
}

}  // namespace varnolt
