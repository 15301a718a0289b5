#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"
#include "core/app_handle.h"
#include "session/agent/agent_cells.h"

namespace varnolt {

// The agent endpoint of a relay base URL: every trailing "/" removed, then "/ws/agent".
std::string agent_endpoint(const std::string& ws_base);

// One agent connection, from the connect to the end of its receive loop. Returns the error of a
// failed connect ("conectar agent WS" and the cause) or of a failed "hello"; every other end
// (Close, end of stream, receive error) is a success. Resets no cell. Relay messages are handled
// one at a time on a thread of the connection's own, so a slow handler never delays the writer.
boost::asio::awaitable<Result<void>> run_agent_connection(std::shared_ptr<AppHandle> app, std::string ws_base,
                                                          AgentCells cells, AgentLayers layers);

}  // namespace varnolt
