#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "session/agent/agent_connection.h"

namespace varnolt {

// Runs one agent connection after the other, forever: after each end it tells the page why on
// "agent://status" (and standard error for a failed connection), waits 2 seconds and connects
// again. Ends when its task is cancelled, or once the program ends (RelayLinks::end): then it
// connects no more.
boost::asio::awaitable<void> agent_loop(std::shared_ptr<AppHandle> app, std::string ws_base, AgentCells cells,
                                        AgentLayers layers);

}  // namespace varnolt
