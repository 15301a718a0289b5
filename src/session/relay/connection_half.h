#pragma once

#include <memory>
#include <utility>

#include "session/relay/ws_connection.h"

namespace varnolt {

// One relay connection shared by its sending and receiving halves. The transport ends when
// the last half is released, never earlier: an operation still pending on `ws` does not keep it.
// `held` is released with it (a RelayLinks entry).
class ConnectionShare {
 public:
  explicit ConnectionShare(std::shared_ptr<WsConnection> ws, std::shared_ptr<void> held = {})
      : ws_(std::move(ws)), held_(std::move(held)) {}
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;
  ~ConnectionShare() {
    try {
      if (ws_) ws_->close();
    } catch (...) {
    }
  }
  const std::shared_ptr<WsConnection>& ws() const { return ws_; }

 private:
  std::shared_ptr<WsConnection> ws_;
  std::shared_ptr<void> held_;
};

using ConnectionHalf = std::shared_ptr<ConnectionShare>;

// The two halves of one connection.
inline std::pair<ConnectionHalf, ConnectionHalf> split_connection(std::shared_ptr<WsConnection> ws,
                                                                  std::shared_ptr<void> held = {}) {
  auto share = std::make_shared<ConnectionShare>(std::move(ws), std::move(held));
  return {share, share};
}

}  // namespace varnolt
