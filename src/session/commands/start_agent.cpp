#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "session/agent/agent_supervisor.h"
#include "session/commands/session_commands.h"

namespace varnolt {

boost::asio::awaitable<void> start_agent(Invocation invocation, Desktop desktop) {
  // The supervisor runs until the process ends; a later call finds it running and only answers.
  const bool running =
      invocation.state->agent_started->with([](bool& started) { return std::exchange(started, true); });
  if (running) {
    invocation.resolve(nullptr);
    co_return;
  }
  boost::asio::co_spawn(invocation.app->runtime(),
                        agent_loop(invocation.app, invocation.state->ws_base, AgentCells::of(*invocation.state),
                                   agent_layers_on(desktop)),
                        [](std::exception_ptr) {});
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace varnolt
