/*
 * Wraps a WsConnection for blocking tests. The io_context runs on a pool of threads, a reader
 * coroutine pushes each message into messages_ and records in end_ how receiving ended, and a
 * control callback appends control frames to controls_. All three share mutex_ and wake waiters
 * through changed_, which next, wait_end and wait_controls wait on with a timeout.
 */
#include "support/ws_test_client.h"

#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

namespace varnolt::testing {

namespace asio = boost::asio;

WsTestClient::WsTestClient(const std::string& url, int threads) : work_(io_.get_executor()) {
  // The threads start first because the connect future completes only on them.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  try {
    connection_ = asio::co_spawn(io_, connect_websocket(url), asio::use_future).get();
  } catch (...) {
    // Dropping the guard and stopping the loop lets the joins return before the connect error is
    // rethrown.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
  connection_->on_control([this](WsConnection::Control kind, const std::string& payload) {
    {
      std::lock_guard lock(mutex_);
      controls_.emplace_back(kind, payload);
    }
    changed_.notify_all();
  });
  asio::co_spawn(
      io_,
      [this, ws = connection_]() -> asio::awaitable<void> {
        std::string end;
        try {
          while (auto message = co_await ws->receive()) {
            {
              std::lock_guard lock(mutex_);
              messages_.push_back(std::move(*message));
            }
            changed_.notify_all();
          }
        } catch (const std::exception& e) {
          // An error's text is kept, or "error" when it has none, so a failed end is never read as
          // the normal "".
          end = e.what();
          if (end.empty()) end = "error";
        }
        {
          std::lock_guard lock(mutex_);
          end_ = end;
        }
        changed_.notify_all();
      },
      asio::detached);
}

WsTestClient::~WsTestClient() {
  connection_->close();
  // Gives the reader up to 2 s to record its end after the close, before the runtime stops.
  wait_end(std::chrono::seconds(2));
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string WsTestClient::connect_error(const std::string& url) {
  try {
    // The client is built and destroyed at once; only whether construction throws matters.
    WsTestClient client(url);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

void WsTestClient::send(OutgoingMessage message) {
  asio::co_spawn(io_, connection_->send(std::move(message)), asio::use_future).get();
}

std::optional<WsConnection::Message> WsTestClient::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return !messages_.empty() || end_; });
  // Queued messages are still returned after the end; nullopt comes only when the queue is empty
  // at timeout or at the end.
  if (messages_.empty()) return std::nullopt;
  auto message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

std::optional<std::string> WsTestClient::next_text(std::chrono::milliseconds timeout) {
  auto message = next(timeout);
  // A Binary message is taken off the queue here and dropped.
  if (!message || message->binary) return std::nullopt;
  return std::move(message->data);
}

std::optional<std::string> WsTestClient::wait_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return end_.has_value(); });
  return end_;
}

std::vector<std::pair<WsConnection::Control, std::string>> WsTestClient::controls() const {
  std::lock_guard lock(mutex_);
  return controls_;
}

bool WsTestClient::wait_controls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return controls_.size() >= count; });
}

}  // namespace varnolt::testing
