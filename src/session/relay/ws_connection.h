#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/outgoing_message.h"
#include "session/relay/name_lookup.h"

namespace varnolt {

// One WebSocket connection to the relay. All its operations run on its own strand; one
// receive and one send may be in flight at once (from two coroutines).
class WsConnection {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };
  enum class Control { Ping, Pong, Close };

  virtual ~WsConnection() = default;

  // Writes one message (Text, Binary, Ping or Pong) and completes when it is written.
  // Throws std::runtime_error with the client's text on failure.
  virtual boost::asio::awaitable<void> send(OutgoingMessage message) = 0;
  // The next Text or Binary message; nullopt once the peer closed or the stream ended.
  // Throws std::runtime_error with the client's text on a receive error.
  virtual boost::asio::awaitable<std::optional<Message>> receive() = 0;
  // f is called on the strand, while a receive is in flight, for each control frame received,
  // with the frame's payload (a Close frame's payload is its reason text). The library answers
  // a Ping with its own Pong and a Close with its Close reply as well. Set it before receiving.
  virtual void on_control(std::function<void(Control, const std::string&)> f) = 0;
  // Ends the transport at once; pending operations complete with an error.
  virtual void close() = 0;
  // Ends the connection from this side: a Close frame (code 1000), the peer's Close awaited within
  // the opening deadline, then the transport ends. Completes once the transport has ended, never
  // with an error; a connection that can no longer write simply ends. No send may follow it.
  virtual boost::asio::awaitable<void> close_cleanly() {
    close();
    co_return;
  }
};

// How long a relay connection may stall.
struct RelayTimeouts {
  // One deadline for the name lookup, TCP connect, TLS handshake and WebSocket handshake
  // together.
  std::chrono::milliseconds open{std::chrono::seconds(15)};
  // An open connection on which nothing arrives and no send moves a byte for half of this
  // sends a Ping; when it stays so quiet for the other half, the transport ends and the pending
  // receive and send fail. A send that keeps moving bytes, however slowly, is life; one that
  // moves nothing is quiet.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
};

// Opens a "ws://" or "wss://" URL with the default opening handshake (TLS with the system store,
// SNI and host-name verification). Throws std::runtime_error with the client's text on failure,
// prefixed by the stage that failed ("resolve HOST", "connect to HOST:PORT", "TLS handshake
// with HOST:PORT", "WebSocket handshake"); the cause reads "timeout" once `timeouts.open` has
// passed. `lookup` finds the host's addresses (the system's resolver when empty). `url` must
// outlive the connect.
boost::asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(const std::string& url,
                                                                        RelayTimeouts timeouts = {},
                                                                        NameLookup lookup = {});

}  // namespace varnolt
