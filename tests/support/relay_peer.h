#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/outgoing_message.h"
#include "session/ws_connection.h"

namespace varnolt::testing {

// A bare WebSocket peer of the relay, played by the test: the other side of a console session
// (an agent that the test drives message by message). Runs on a thread of its own; every
// method may be called from any thread.
class RelayPeer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Received {
    bool binary = false;
    std::string data;
    Clock::time_point at;
  };

  // Connects to the URL (throws on failure) and starts receiving.
  explicit RelayPeer(const std::string& url);
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // Sends "hello" as an agent and waits for "welcome"; returns its device number.
  std::string hello_as_agent(const std::string& hostname = "peer-host");

  // Writes one message and waits until it is written; false when the send failed.
  bool send(OutgoingMessage message);
  // Queues one message without waiting; sends leave in call order.
  void post(OutgoingMessage message);

  std::vector<Received> received() const;
  // The first Text message of that type not yet taken by this call, waiting for it.
  std::optional<nlohmann::json> take_text(const std::string& type,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Called on the peer's thread for every message as it arrives.
  void on_receive(std::function<void(const Received&)> f);
  bool closed() const;

 private:
  void enqueue(OutgoingMessage message, std::function<void(bool)> done);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<WsConnection> ws_;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Received> received_;
  std::vector<bool> taken_;
  std::function<void(const Received&)> on_receive_;
  bool closed_ = false;
  struct Outgoing {
    OutgoingMessage message;
    std::function<void(bool)> done;
  };
  std::deque<Outgoing> outbox_;  // touched on the peer's thread only
  bool writing_ = false;
};

}  // namespace varnolt::testing
