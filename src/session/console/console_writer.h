#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/outgoing_message.h"
#include "session/relay/connection_half.h"

namespace varnolt {

// Forwards the console's outgoing queue to the relay, one message at a time in queue order.
// Ends when every sender of the queue is gone and the queue is empty, or when a send fails
// (the error is dropped); then it closes the connection (a Close frame, then the socket) and
// releases its half. The session lets the last senders go when it ends, so the connection ends
// with it, behind whatever was queued by then.
boost::asio::awaitable<void> console_writer(ConnectionHalf sending_half, OutgoingReceiver queue);

// Closes the connection from this side (a Close frame, then the socket), then lets the half go.
boost::asio::awaitable<void> close_connection(ConnectionHalf half);

}  // namespace varnolt
