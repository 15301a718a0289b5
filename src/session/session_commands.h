#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/invocation.h"

namespace varnolt {

// Bodies of the five session commands; each runs as a detached task on the runtime and
// answers the invocation when it finishes.
boost::asio::awaitable<void> start_agent(Invocation invocation);
boost::asio::awaitable<void> connect_to(Invocation invocation);
boost::asio::awaitable<void> respond_request(Invocation invocation);
boost::asio::awaitable<void> end_session(Invocation invocation);
boost::asio::awaitable<void> send_input(Invocation invocation);

}  // namespace varnolt
