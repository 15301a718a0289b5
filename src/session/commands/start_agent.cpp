#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "session/agent/agent_supervisor.h"
#include "session/commands/session_commands.h"

namespace varnolt {

boost::asio::awaitable<void> start_agent(Invocation invocation, Desktop desktop) {
  // No guard: every call starts one more supervisor, whose handle is dropped at once.
  boost::asio::co_spawn(invocation.app->runtime(),
                        agent_loop(invocation.app, invocation.state->ws_base, AgentCells::of(*invocation.state),
                                   agent_layers_on(desktop)),
                        [](std::exception_ptr) {});
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace varnolt
