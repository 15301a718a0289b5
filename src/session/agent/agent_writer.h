#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/app_state.h"
#include "core/outgoing_message.h"
#include "session/media/capture_loop.h"
#include "session/relay/ws_connection.h"

namespace varnolt {

struct AgentWriterOptions {
  std::chrono::steady_clock::duration heartbeat_period = std::chrono::seconds(5);
  // Seed of the draw of the starting source; unset: a random seed.
  std::optional<std::uint64_t> seed;
};

// The only writer of an agent connection after "hello". Merges the outgoing queue, the newest
// frame and a heartbeat (Ping, then "heartbeat"; the first at once) into one stream with one
// message in flight; on every poll the starting source is drawn at random and the sources are
// examined in the order queue, frame, timer from there. Ends silently when the queue is closed
// and empty, when the frame sender is gone, or when a send fails; a Close taken from the queue
// closes the connection from this side (close_cleanly) and ends it.
// Must run on a strand (or a single-threaded executor): the sources wake it by posting there.
boost::asio::awaitable<void> agent_writer(std::shared_ptr<WsConnection> ws, OutgoingReceiver queue,
                                          FrameReceiver frames, AgentWriterOptions options = {});

// Starts agent_writer on a new strand of `executor`; the handle stops it where it waits.
AbortHandle spawn_agent_writer(const boost::asio::any_io_executor& executor, std::shared_ptr<WsConnection> ws,
                               OutgoingReceiver queue, FrameReceiver frames, AgentWriterOptions options = {});

}  // namespace varnolt
