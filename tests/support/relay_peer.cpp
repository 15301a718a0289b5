/*
 * Plays a WebSocket peer on its own io_context thread. The constructor connects through a future,
 * then spawns a reader coroutine that appends each message to received_, with a matching taken_
 * flag, and signals changed_. Sends are posted to that thread, where one writer coroutine drains
 * outbox_ in order. take_text scans the log under the mutex and marks the first untaken match. Its
 * waiting also ends once the reader has set closed_.
 */
#include "relay_peer.h"

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "session/relay_protocol.h"

namespace varnolt::testing {

namespace asio = boost::asio;

RelayPeer::RelayPeer(const std::string& url) : work_(io_.get_executor()) {
  // The thread runs the loop before connecting because connected.get() blocks until the connect
  // coroutine finishes on it; work_ keeps run from returning while nothing is queued.
  thread_ = std::thread([this] { io_.run(); });
  auto connected = asio::co_spawn(io_, connect_websocket(url), asio::use_future);
  try {
    ws_ = connected.get();
  } catch (...) {
    // Without dropping the guard and stopping the loop, the join would wait forever; the connect
    // error is then rethrown to the caller.
    work_.reset();
    io_.stop();
    thread_.join();
    throw;
  }
  asio::co_spawn(
      io_,
      [this]() -> asio::awaitable<void> {
        for (;;) {
          std::optional<WsConnection::Message> m;
          try {
            // A receive that throws is treated like the end of the stream: m stays empty and the
            // loop stops.
            m = co_await ws_->receive();
          } catch (...) {
          }
          if (!m) break;
          Received r{m->binary, std::move(m->data), Clock::now()};
          std::function<void(const Received&)> hook;
          {
            std::lock_guard lock(mutex_);
            // The hook is copied under the lock and called outside it, so a hook may call methods
            // that lock mutex_. It sees each message before that message lands in received_.
            hook = on_receive_;
          }
          if (hook) hook(r);
          {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(r));
            // taken_ grows with received_, so index i names the same message in both.
            taken_.push_back(false);
          }
          changed_.notify_all();
        }
        {
          std::lock_guard lock(mutex_);
          closed_ = true;
        }
        changed_.notify_all();
      },
      asio::detached);
}

RelayPeer::~RelayPeer() {
  if (ws_) ws_->close();
  work_.reset();
  io_.stop();
  thread_.join();
}

std::string RelayPeer::hello_as_agent(const std::string& hostname) {
  send(OutgoingMessage::text(hello_message(hostname, "127.0.0.1", "linux", std::nullopt)));
  auto welcome = take_text("welcome");
  if (!welcome) throw std::runtime_error("no welcome from the relay");
  // An empty string when the welcome has no varnolt_id.
  return welcome->value("varnolt_id", "");
}

bool RelayPeer::send(OutgoingMessage message) {
  // The promise is shared because the completion lambda must be copyable to be stored in a
  // std::function.
  auto written = std::make_shared<std::promise<bool>>();
  auto done = written->get_future();
  enqueue(std::move(message), [written](bool ok) { written->set_value(ok); });
  return done.get();
}

void RelayPeer::post(OutgoingMessage message) { enqueue(std::move(message), {}); }

void RelayPeer::enqueue(OutgoingMessage message, std::function<void(bool)> done) {
  // One writer coroutine drains the outbox, so messages keep their order and one send at a time
  // is in flight. Runs on the peer's one thread.
  asio::post(io_, [this, message = std::move(message), done = std::move(done)]() mutable {
    outbox_.push_back({std::move(message), std::move(done)});
    // A running writer picks this message up, since it loops until the outbox is empty; push and
    // flag both live on the one io thread, so no lock is needed.
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          while (!outbox_.empty()) {
            Outgoing next = std::move(outbox_.front());
            outbox_.pop_front();
            bool ok = true;
            try {
              co_await ws_->send(std::move(next.message));
            } catch (...) {
              ok = false;
            }
            // Messages from post have no done, so nothing is signalled for them.
            if (next.done) next.done(ok);
          }
          writing_ = false;
        },
        asio::detached);
  });
}

std::vector<RelayPeer::Received> RelayPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<nlohmann::json> RelayPeer::take_text(const std::string& type, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<nlohmann::json> found;
  // Every wakeup rescans from the start and reparses untaken Text messages. found stays empty on
  // timeout, or when the connection closed with no match.
  changed_.wait_for(lock, timeout, [&] {
    for (std::size_t i = 0; i < received_.size(); ++i) {
      if (taken_[i] || received_[i].binary) continue;
      nlohmann::json m = parse_relay_json(received_[i].data);
      if (m.is_object() && m.value("type", "") == type) {
        taken_[i] = true;
        found = std::move(m);
        return true;
      }
    }
    return closed_;
  });
  return found;
}

void RelayPeer::on_receive(std::function<void(const Received&)> f) {
  std::lock_guard lock(mutex_);
  on_receive_ = std::move(f);
}

bool RelayPeer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace varnolt::testing
