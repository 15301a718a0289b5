#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "session/relay/ws_connection.h"

namespace varnolt::testing {

// A blocking face of one WsConnection for tests: the connection runs on a runtime of its own,
// a reader task collects what arrives, and the test thread sends and takes messages in turn.
class WsTestClient {
 public:
  // Connects, or throws what connect_websocket threw.
  explicit WsTestClient(const std::string& url, int threads = 2);
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // What connecting to `url` fails with; empty when it connects.
  static std::string connect_error(const std::string& url);

  // Waits until it is written; throws what send threw.
  void send(OutgoingMessage message);
  void send_text(std::string text) { send(OutgoingMessage::text(std::move(text))); }

  // The next Text or Binary message; nullopt on timeout or once the connection has ended.
  std::optional<WsConnection::Message> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next message, which must be a Text one; nullopt otherwise.
  std::optional<std::string> next_text(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits for the end of the receive side: "" for a normal end, else the receive error's text.
  std::optional<std::string> wait_end(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Control frames seen so far, in order.
  std::vector<std::pair<WsConnection::Control, std::string>> controls() const;
  bool wait_controls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  const std::shared_ptr<WsConnection>& connection() const { return connection_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<WsConnection> connection_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<WsConnection::Message> messages_;
  std::vector<std::pair<WsConnection::Control, std::string>> controls_;
  std::optional<std::string> end_;
};

}  // namespace varnolt::testing
