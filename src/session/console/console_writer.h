#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/outgoing_message.h"
#include "session/relay/connection_half.h"

namespace varnolt {

// Forwards the console's outgoing queue to the relay, one message at a time in queue order.
// Ends when every sender of the queue is gone and the queue is empty, or when a send fails
// (the error is dropped); only then does it release its half of the connection. Sends no Close.
boost::asio::awaitable<void> console_writer(ConnectionHalf sending_half, OutgoingReceiver queue);

}  // namespace varnolt
