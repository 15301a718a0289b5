#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnolt::testing {

// A small relay on 127.0.0.1 that speaks the agent and console protocol: "/ws/agent" and
// "/ws/console". It hands out nine-digit device numbers and tokens (a returning token keeps its
// number; with two connections on one number the newest is served), pairs a console's "connect" with the agent of that number, forwards "input" to the
// agent and frames and "keepalive" to the console, and answers "end" with "session_ended", which
// names the session that ended in `session_id` (a console that leaves ends its requests too).
// An agent that leaves keeps its sessions for its return, for kAgentReturnBound: an agent of the
// same number that says "hello" within it takes them up; past it they end, and their consoles
// hear "session_ended". It runs on a thread of its own; every method may be called from any thread. Everything that
// crosses the wire is recorded, so a test can watch it and act on connections directly.
class TestRelay {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Role { Agent, Console };
  enum class Direction { In, Out };  // received by the relay, or sent by it
  // Opened and Closed mark the connection's life (Closed carries the reason or error text).
  // Ping, Pong and Close are control frames; a Close record of direction Out is one that the
  // relay started with send_close.
  enum class Kind { Opened, Text, Binary, Ping, Pong, Close, Closed };

  // How long the sessions of an agent that left wait for it to return.
  static constexpr std::chrono::seconds kAgentReturnBound{5};

  struct Record {
    int connection = 0;
    Role role = Role::Agent;
    Direction direction = Direction::In;
    Kind kind = Kind::Text;
    std::string data;
    Clock::time_point at;
  };

  TestRelay();
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free one). After stop(), start(port()) listens again
  // on the same port. Throws std::runtime_error when the port cannot be bound.
  void start(std::uint16_t port = 0);
  // Closes every connection (without a Close frame) and stops listening. The record, the
  // devices and their tokens are kept; sessions are forgotten.
  void stop();

  // A slow link from the agents: from the next start() on, the relay reads what agents send at
  // about this many bytes per second, with a small receive buffer so that little waits in the
  // relay's kernel. 0 (the default) reads at full speed.
  void limit_agent_reads(std::size_t bytes_per_second);
  // A relay slow to end sessions: while set, an "end" is recorded and nothing else happens (no
  // "session_ended" to anyone, the session stays).
  void leave_ends_unanswered(bool unanswered);
  // While set, a "connect" to a number no agent has is recorded and left unanswered (no "error"):
  // the test answers it in the relay's place.
  void leave_unknown_connects_unanswered(bool unanswered);
  // How long the sessions of an agent that left wait for it (kAgentReturnBound by default), and
  // the clock that measures it (steady_clock by default; the relay looks at it about every 50 ms,
  // so a test's clock ends the wait soon after the test moves it past the bound).
  void set_agent_return_bound(Clock::duration bound);
  void use_clock(std::function<Clock::time_point()> now);
  // A relay that does not answer: while held, its thread does nothing. Its connections stay open
  // and the kernel takes in what arrives, but nothing is read, answered, sent or accepted.
  void hold(bool held);

  std::uint16_t port() const;
  std::string url() const;  // "ws://127.0.0.1:PORT"

  std::vector<Record> log() const;
  // Waits until `done` holds for the record so far; false on timeout. `done` (and `match` below)
  // runs under the relay's lock: it must not call the relay.
  bool wait_until(const std::function<bool(const std::vector<Record>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The first record that matches, waiting for it; nullopt on timeout.
  std::optional<Record> wait_for(const std::function<bool(const Record&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // The first connection of that role opened with an id above `after`; nullopt on timeout.
  std::optional<int> wait_for_connection(Role role, int after = 0,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  std::vector<int> open_connections(Role role) const;

  // Queued behind what the relay already sends on that connection; ignored for a closed one.
  void send_text(int connection, std::string text);
  void send_binary(int connection, std::string bytes);
  void send_ping(int connection, std::string payload);
  void send_close(int connection, std::string reason = {});  // a Close frame, code 1000
  // Ends the TCP connection at once, without a Close frame.
  void drop(int connection);

 private:
  void send(int connection, Kind kind, std::string data);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The texts of one connection in one direction, in wire order.
std::vector<std::string> texts_of(const std::vector<TestRelay::Record>& log, int connection,
                                  TestRelay::Direction direction);
// The `type` of a Text record's JSON object; empty for anything else.
std::string type_of(const TestRelay::Record& r);

}  // namespace varnolt::testing
