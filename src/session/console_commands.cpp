#include "session/session_commands.h"

namespace varnolt {

boost::asio::awaitable<void> connect_to(Invocation invocation) {
  invocation.resolve(nullptr);
  co_return;
}
boost::asio::awaitable<void> respond_request(Invocation invocation) {
  invocation.resolve(nullptr);
  co_return;
}
boost::asio::awaitable<void> end_session(Invocation invocation) {
  invocation.resolve(nullptr);
  co_return;
}
boost::asio::awaitable<void> send_input(Invocation invocation) {
  invocation.resolve(nullptr);
  co_return;
}

}  // namespace varnolt
