#include "session/ws_connection.h"

#include <stdexcept>

namespace varnolt {

boost::asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(const std::string&) {
  throw std::runtime_error("not built yet");
  co_return nullptr;
}

}  // namespace varnolt
