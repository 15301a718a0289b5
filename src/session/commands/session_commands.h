#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/invocation.h"
#include "platform/desktop.h"

namespace varnolt {

// The five session commands. Each reads its arguments when called, throwing InvalidArgs for a
// missing or mistyped one before any task exists, and gives the task that runs the command
// detached on the runtime and answers the invocation when it finishes. send_input also queues
// its message when called, so input leaves in the order of the calls.
boost::asio::awaitable<void> start_agent(Invocation invocation, Desktop desktop);
boost::asio::awaitable<void> connect_to(Invocation invocation);
boost::asio::awaitable<void> respond_request(Invocation invocation);
// end_session ends the role that its optional `role` names: "agent" the share of this screen
// ("agent://ended" when one was live), "console" the viewing session or a connect that waits
// ("session://ended"); without `role` both.
boost::asio::awaitable<void> end_session(Invocation invocation);
boost::asio::awaitable<void> send_input(Invocation invocation);

// Ends the console session that runs, if any: its task is aborted (it emits nothing more),
// "end" (naming the console's session) goes to the relay behind what its connection has queued,
// then the connection closes. The console's session cell is left as it is.
void end_console_connection(AppState& state);

// Queues a Text message on the connection whose sender the cell holds; without a sender, or
// once its writer has gone, the message is dropped.
void queue_text(Cell<std::optional<OutgoingSender>>& sender, const std::string& text);

}  // namespace varnolt
