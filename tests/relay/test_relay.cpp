/*
 * Runs the TestRelay: a single-threaded Boost.Asio io_context on its own thread accepts loopback
 * TCP, upgrades "/ws/agent" and "/ws/console" requests to WebSocket, and runs each connection as a
 * coroutine that reads, records and dispatches JSON messages. Relay-side state (clients, agents,
 * devices, sessions) is touched only by handlers on that context. Settings and the record log are
 * shared with callers under one mutex, and a condition variable wakes waiters on each record or
 * hold change. Outgoing frames go through a per-client queue drained by one write coroutine at a
 * time. Caller requests are posted onto the context; stop() closes sockets, waits for Closed
 * records, then stops and joins.
 */
#include "relay/test_relay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "session/relay/relay_protocol.h"

namespace varnolt::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

// Reason texts placed in the "reason" field of the error, session_denied and session_ended
// messages below; the one chosen depends on who ended the session or why.
constexpr const char* kUnknownDevice = "Dispositivo não encontrado ou desconectado.";
constexpr const char* kRefused = "Acesso recusado pelo dispositivo.";
constexpr const char* kEndedByConsole = "Sessão encerrada pelo técnico.";
constexpr const char* kEndedByAgent = "Sessão encerrada pelo dispositivo.";
constexpr const char* kConsoleLeft = "O técnico desconectou.";
constexpr const char* kAgentGone = "O dispositivo desconectou.";
// How often the relay looks whether an absent agent's sessions have waited long enough.
constexpr auto kAbsenceCheck = std::chrono::milliseconds(50);

// A socket bound to 127.0.0.1 without listening: it keeps the port from every other socket
// but those that share it on purpose (SO_REUSEPORT: the relay's own listener), and a connect
// to the port is refused while nobody listens there. -1 when the port cannot be had.
int reserve_port(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEPORT must be set before bind so that the listener, set the same way, can later share
  // the port; on any failure the descriptor is closed so none is left open.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the kernel assigned after a bind to port 0; 0 when getsockname fails, which
// start() then treats as no reservation.
std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

// No indentation; ensure_ascii false keeps non-ASCII text such as the reason strings as it is, and
// error_handler_t::replace substitutes invalid UTF-8 (say, in a hostname an agent sent) instead of
// throwing from a relay handler.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Keeps ASCII digits only, so a target typed as "123 456 789" matches number "123456789"; a target
// without digits gives "", which never names an agent because numbers are always nine digits.
std::string digits_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// A pointer into `m` only when `key` exists and holds a string; a missing key or a number, null or
// object gives nullptr, so callers treat a wrong type like absence.
const std::string* text_member(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

struct TestRelay::Impl {
  // One queued frame; `data` is the message payload, the ping payload or the close reason
  // according to `kind`.
  struct Outgoing {
    Kind kind;
    std::string data;
  };
  // One accepted WebSocket connection, shared by the clients map, its serve coroutine and its
  // write_loop. `writing` is true while a write_loop drains `out`; `gone` is set when the read
  // loop ends and stops further writes and enqueues.
  struct Client {
    int id = 0;
    Role role = Role::Agent;
    websocket::stream<beast::tcp_stream> ws;
    std::deque<Outgoing> out;
    bool writing = false;
    bool gone = false;
    std::optional<std::string> number;  // an agent's device number after its "hello"
    explicit Client(beast::tcp_stream stream) : ws(std::move(stream)) {}
  };
  // Kept by device number across stop() and start(): the token handed out in "welcome" and the
  // hostname from the latest "hello".
  struct Device {
    std::string token;
    std::string hostname;
  };
  // A console's request to one device number; `active` turns true only on an accepted
  // auth_response, and only active sessions carry input and agent frames.
  struct Session {
    std::string number;
    int console = 0;
    bool active = false;
  };

  // --- Shared with the caller's threads ---
  mutable std::mutex mutex;
  // Notified after each record and each hold change; waiters in wait_until, wait_until_closed and
  // the hold task each recheck their own predicate.
  mutable std::condition_variable changed;
  std::vector<Record> records;
  // Opened records minus Closed records, so stop() can wait until every served connection has left
  // its read loop.
  int open_count = 0;
  std::uint16_t port = 0;
  std::size_t agent_read_rate = 0;  // bytes per second, 0: unlimited
  bool ends_unanswered = false;
  bool unknown_connects_unanswered = false;
  Clock::duration agent_return_bound = kAgentReturnBound;
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  bool held = false;
  // A port picked by start(0) stays this relay's, also while it is stopped, until it picks
  // another one or ends: no other test can take it over between stop() and start(port()).
  int reserved_fd = -1;
  std::uint16_t reserved_port = 0;

  // Closing the bare socket gives the port back; start(0) calls this before reserving another, and
  // the destructor after its last stop().
  void release_reserved_port() {
    if (reserved_fd >= 0) ::close(reserved_fd);
    reserved_fd = -1;
    reserved_port = 0;
  }

  // --- Owned by the relay thread while it runs ---
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  // Connections whose handshake succeeded and whose read loop still runs; serve() erases its entry
  // when the loop ends.
  std::map<int, std::shared_ptr<Client>> clients;
  std::map<std::string, Device> devices;                // by device number (kept across restarts)
  std::map<std::string, std::string> numbers_by_token;  // (kept across restarts)
  // Device number -> its open agent connections in the order of their "hello"; the newest
  // one is served (after a page reload one program holds two).
  std::map<std::string, std::vector<int>> agents;
  std::map<std::string, Session> sessions;  // by session id
  // Device numbers whose sessions wait for their agent, since when (on `clock`).
  std::map<std::string, Clock::time_point> absent_since;
  // True while a watch_absent coroutine runs, so wait_for_return starts at most one.
  bool watching_absent = false;
  // Neither counter is reset by stop(), so ids keep growing across restarts and
  // wait_for_connection(role, after) tells a new connection from an old one.
  int next_connection = 1;
  int next_session = 1;
  // Seeded from random_device, so device numbers, tokens and session ids differ from run to run.
  std::mt19937_64 random{std::random_device{}()};

  // Appends under the lock and keeps open_count in step, then notifies after unlocking. The
  // timestamp comes from steady_clock, not from the test's `clock`.
  void record(const Client& c, Direction direction, Kind kind, std::string data) {
    {
      std::lock_guard lock(mutex);
      if (kind == Kind::Opened) ++open_count;
      if (kind == Kind::Closed) --open_count;
      records.push_back({c.id, c.role, direction, kind, std::move(data), Clock::now()});
    }
    changed.notify_all();
  }

  // At most two seconds; stop() goes on either way, and io->stop() then ends whatever still waits.
  void wait_until_closed() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(2), [&] { return open_count == 0; });
  }

  // nullptr for an unknown or already ended connection; enqueue and drop_client take nullptr and
  // do nothing.
  std::shared_ptr<Client> find(int id) {
    auto it = clients.find(id);
    return it == clients.end() ? nullptr : it->second;
  }

  // --- Writing ---

  void enqueue(const std::shared_ptr<Client>& c, Kind kind, std::string data) {
    // A Beast stream allows one write at a time, so a frame queued while a write_loop runs is left
    // to that loop, which also keeps frames in queue order.
    if (!c || c->gone) return;
    c->out.push_back({kind, std::move(data)});
    if (c->writing) return;
    c->writing = true;
    asio::co_spawn(*io, write_loop(c), asio::detached);
  }
  void send_json(int connection, const json& message) { enqueue(find(connection), Kind::Text, compact(message)); }

  // Drains the queue front to back, setting text or binary mode before each message write. The
  // first failed write ends the loop and the rest of the queue is dropped unsent and unrecorded.
  asio::awaitable<void> write_loop(std::shared_ptr<Client> c) {
    while (!c->out.empty() && !c->gone) {
      Outgoing m = std::move(c->out.front());
      c->out.pop_front();
      error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      switch (m.kind) {
        case Kind::Text:
        case Kind::Binary:
          c->ws.binary(m.kind == Kind::Binary);
          co_await c->ws.async_write(asio::buffer(m.data), token);
          break;
        case Kind::Ping:
          // A control frame payload may not exceed 125 bytes, and a close reason shares them with
          // the two-byte close code, hence the cuts to 125 and 123.
          co_await c->ws.async_ping(websocket::ping_data(m.data.substr(0, 125)), token);
          break;
        case Kind::Close:
          co_await c->ws.async_close(websocket::close_reason(websocket::close_code::normal, m.data.substr(0, 123)),
                                     token);
          break;
        default:
          break;
      }
      // A failed write is not recorded, so Out records show only frames that left the relay.
      if (ec) break;
      record(*c, Direction::Out, m.kind, std::move(m.data));
      // A close completes once the peer's Close reply has arrived.
      if (m.kind == Kind::Close) record(*c, Direction::In, Kind::Close, c->ws.reason().reason.c_str());
    }
    // With `writing` false again, a later enqueue starts a fresh loop.
    c->out.clear();
    c->writing = false;
  }

  // Shuts down and closes the TCP socket under the WebSocket without a Close frame; the pending
  // read in serve() then fails and its error message becomes the Closed record's text.
  void drop_client(const std::shared_ptr<Client>& c) {
    if (!c) return;
    error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c->ws).close();
  }

  // --- Accepting and reading ---

  asio::awaitable<void> accept_loop() {
    // Ends once stop() closes the acceptor (operation_aborted or a closed acceptor); any other
    // accept error is skipped. Each connection gets its own serve coroutine on the same context.
    for (;;) {
      error_code ec;
      tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  // Reads one HTTP request; anything but a WebSocket upgrade to one of the two paths gets a 404
  // and leaves no record. After the handshake the client is registered and recorded as Opened,
  // then each message is read, recorded and handled until the read fails.
  asio::awaitable<void> serve(tcp::socket socket) {
    error_code ec;
    // Disables Nagle so small protocol messages leave at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(stream, buffer, request, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;

    std::optional<Role> role;
    if (request.target() == "/ws/agent") role = Role::Agent;
    if (request.target() == "/ws/console") role = Role::Console;
    if (!role || !websocket::is_upgrade(request)) {
      http::response<http::string_body> response(http::status::not_found, request.version());
      response.set(http::field::content_type, "text/plain");
      response.body() = "not found\n";
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }

    auto c = std::make_shared<Client>(std::move(stream));
    c->id = next_connection++;
    c->role = *role;
    // Records incoming ping, pong and close frames as Beast meets them during reads. The callback
    // is stored in the client's own stream, so it captures a raw pointer; the shared_ptr would
    // keep the Client alive through itself.
    c->ws.control_callback([this, raw = c.get()](websocket::frame_type kind, beast::string_view payload) {
      const Kind k = kind == websocket::frame_type::ping   ? Kind::Ping
                     : kind == websocket::frame_type::pong ? Kind::Pong
                                                           : Kind::Close;
      record(*raw, Direction::In, k, std::string(payload));
    });
    co_await c->ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake leaves neither a record nor a client entry.
    if (ec) co_return;
    clients[c->id] = c;
    record(*c, Direction::In, Kind::Opened, std::string(request.target()));

    std::string end_text;
    for (;;) {
      beast::flat_buffer message;
      co_await c->ws.async_read(message, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A clean close reports the peer's close reason; any other failure, for example after
        // drop() or a reset, reports its error message.
        end_text = ec == websocket::error::closed ? std::string(c->ws.reason().reason.c_str()) : ec.message();
        break;
      }
      std::string data = beast::buffers_to_string(message.data());
      // Pacing comes after the read and before the handling, so the next read is postponed; with
      // the small receive buffer the kernel stops taking in bytes and the agent sees a slow link.
      if (c->role == Role::Agent) co_await pace_read(data.size());
      if (c->ws.got_binary()) {
        record(*c, Direction::In, Kind::Binary, data);
        // Binary from a console is recorded only; from an agent it reaches every active session of
        // its number.
        if (c->role == Role::Agent) forward_from_agent(*c, Kind::Binary, data);
      } else {
        record(*c, Direction::In, Kind::Text, data);
        handle_text(c, data);
      }
    }
    // Order matters: `gone` stops queued writes first, erasing keeps find() from returning the
    // client, and forget() may end sessions and notify others before Closed is recorded, which is
    // what wait_until_closed counts.
    c->gone = true;
    clients.erase(c->id);
    forget(*c);
    record(*c, Direction::In, Kind::Closed, end_text);
  }

  // Holds the next read back for as long as `bytes` take at the agent read rate.
  asio::awaitable<void> pace_read(std::size_t bytes) {
    std::size_t rate = 0;
    {
      std::lock_guard lock(mutex);
      rate = agent_read_rate;
    }
    if (rate == 0) co_return;
    // Example: 1000 bytes at 500 bytes per second wait 1000 * 1'000'000 / 500 = 2'000'000
    // microseconds, two seconds. The rate is read per message, so a change applies from the next
    // one.
    asio::steady_timer timer(*io, std::chrono::microseconds(bytes * 1'000'000 / rate));
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }

  // --- The protocol ---

  void handle_text(const std::shared_ptr<Client>& c, const std::string& text) {
    // Text that is not a JSON object, or has no string "type", is recorded and otherwise ignored,
    // as are unknown types. Each role reaches only its own types, so an agent's "connect" does
    // nothing.
    const json m = parse_relay_json(text);
    if (!m.is_object()) return;
    const std::string* type = text_member(m, "type");
    if (!type) return;
    if (c->role == Role::Agent) {
      if (*type == "hello") return hello(*c, m);
      if (*type == "auth_response") return auth_response(*c, m);
      // A keepalive goes on to the consoles verbatim, as text.
      if (*type == "keepalive") return forward_from_agent(*c, Kind::Text, text);
      if (*type == "end") return end(*c, m);
    } else {
      if (*type == "connect") return connect(*c, m);
      if (*type == "input") return input(*c, text);
      if (*type == "end") return end(*c, m);
    }
  }

  // Draws from 100000000 to 999999999 until the number is unused among known devices, so no two
  // devices share one while the relay object lives.
  std::string new_number() {
    std::uniform_int_distribution<int> nine_digits(100000000, 999999999);
    for (;;) {
      std::string number = std::to_string(nine_digits(random));
      if (!devices.contains(number)) return number;
    }
  }

  // 32 lowercase hex characters; 16 divides 2^64, so each digit is equally likely. The first eight
  // also make the random part of session ids.
  std::string new_token() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i) token += hex[random() % 16];
    return token;
  }

  // The newest connection that said "hello" with this number (the back of its list); nullopt when
  // none is open.
  std::optional<int> agent_of(const std::string& number) const {
    auto it = agents.find(number);
    return it == agents.end() || it->second.empty() ? std::nullopt : std::optional<int>(it->second.back());
  }

  // Drops the list once empty, so agents.contains() means an agent of the number is present. Also
  // called on a repeated "hello", so an agent that changes number leaves its old list.
  void forget_agent(const Client& c) {
    if (!c.number) return;
    auto& ids = agents[*c.number];
    std::erase(ids, c.id);
    if (ids.empty()) agents.erase(*c.number);
  }

  // The test clock is copied under the lock and called after unlocking, so it never runs while the
  // lock is held.
  Clock::time_point now() const {
    std::function<Clock::time_point()> f;
    {
      std::lock_guard lock(mutex);
      f = clock;
    }
    return f();
  }

  // The last agent of a number with sessions has left: they wait for its return.
  void wait_for_return(const std::string& number) {
    // Another agent of the number is still open, so nothing waits. emplace keeps an existing
    // entry, so the first absence time counts.
    if (agents.contains(number)) return;
    bool has_sessions = false;
    for (const auto& [id, s] : sessions) has_sessions = has_sessions || s.number == number;
    if (!has_sessions) return;
    absent_since.emplace(number, now());
    if (watching_absent) return;
    watching_absent = true;
    asio::co_spawn(*io, watch_absent(), asio::detached);
  }

  // Ends the sessions of every agent that has not returned within the bound.
  asio::awaitable<void> watch_absent() {
    // Polls every 50 ms until no number is absent; bound and clock are read on each tick, so a
    // test may change them while sessions wait. Example: bound 5 s and an agent gone at t = 10 s
    // end its sessions on the first tick at or after t = 15 s.
    asio::steady_timer timer(*io);
    while (!absent_since.empty()) {
      timer.expires_after(kAbsenceCheck);
      error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      Clock::duration bound;
      {
        std::lock_guard lock(mutex);
        bound = agent_return_bound;
      }
      const Clock::time_point at = now();
      std::vector<std::string> gone;
      for (const auto& [number, since] : absent_since)
        if (at - since >= bound) gone.push_back(number);
      // Numbers are collected first and removed afterwards, so erasing never disturbs the walk
      // over absent_since; session ids are gathered the same way before end_session erases them.
      for (const auto& number : gone) {
        absent_since.erase(number);
        std::vector<std::string> ids;
        for (const auto& [id, s] : sessions)
          if (s.number == number) ids.push_back(id);
        for (const auto& id : ids) end_session(id, kAgentGone);
      }
    }
    watching_absent = false;
  }

  // A known token keeps its number and token; a missing or unknown one makes a new device with a
  // fresh number and token. The hostname is overwritten on each "hello", empty when missing.
  // Registering the connection and clearing the absence lets sessions that waited for this number
  // continue.
  void hello(Client& c, const json& m) {
    std::string number;
    const std::string* token = text_member(m, "token");
    if (token && numbers_by_token.contains(*token)) {
      number = numbers_by_token[*token];
    } else {
      number = new_number();
      const std::string fresh = new_token();
      numbers_by_token[fresh] = number;
      devices[number].token = fresh;
    }
    const std::string* hostname = text_member(m, "hostname");
    devices[number].hostname = hostname ? *hostname : "";
    forget_agent(c);
    c.number = number;
    agents[number].push_back(c.id);
    absent_since.erase(number);
    send_json(c.id, {{"device_id", "dev-" + number},
                     {"hostname", devices[number].hostname},
                     {"token", devices[number].token},
                     {"type", "welcome"},
                     {"varnolt_id", number}});
  }

  // The target's digits pick the agent; with none open the console gets an error unless the test
  // answers instead. Otherwise a pending session is stored under an id of the form s<counter>-<8
  // hex digits>, and only the technician, view_only and password fields pass on to the agent,
  // unchanged.
  void connect(Client& c, const json& m) {
    const std::string* target = text_member(m, "target");
    const std::string number = target ? digits_of(*target) : "";
    const std::optional<int> agent = agent_of(number);
    if (!agent) {
      if (unknown_connects_unanswered) return;
      send_json(c.id, {{"reason", kUnknownDevice}, {"type", "error"}});
      return;
    }
    const std::string id = "s" + std::to_string(next_session++) + "-" + new_token().substr(0, 8);
    sessions[id] = {number, c.id, false};
    json request = {{"session_id", id}, {"type", "session_request"}};
    for (const char* key : {"technician", "view_only", "password"}) {
      if (auto it = m.find(key); it != m.end()) request[key] = *it;
    }
    send_json(*agent, request);
  }

  // Ignored unless the session exists, belongs to this agent's number and is still pending, so a
  // second answer or one about another device changes nothing. Only a JSON true in "accepted"
  // activates it; anything else, including a missing field or the string "true", denies and
  // removes it.
  void auth_response(Client& c, const json& m) {
    const std::string* id = text_member(m, "session_id");
    if (!id || !c.number) return;
    auto it = sessions.find(*id);
    if (it == sessions.end() || it->second.number != *c.number || it->second.active) return;
    auto accepted = m.find("accepted");
    if (accepted != m.end() && *accepted == true) {
      it->second.active = true;
      send_json(it->second.console, {{"hostname", devices[*c.number].hostname},
                                     {"session_id", *id},
                                     {"type", "session_ready"},
                                     {"varnolt_id", *c.number}});
    } else {
      send_json(it->second.console, {{"reason", kRefused}, {"type", "session_denied"}});
      sessions.erase(it);
    }
  }

  // The console's text goes unchanged to the current agent of each active session it owns; pending
  // sessions get nothing.
  void input(Client& c, const std::string& text) {
    for (const auto& [id, s] : sessions) {
      if (s.console != c.id || !s.active) continue;
      if (auto agent = agent_of(s.number)) enqueue(find(*agent), Kind::Text, text);
    }
  }

  // Reaches every console with an active session on this number, whichever of the number's agent
  // connections sent the frame.
  void forward_from_agent(const Client& c, Kind kind, const std::string& data) {
    if (!c.number) return;
    for (const auto& [id, s] : sessions) {
      if (s.number == *c.number && s.active) enqueue(find(s.console), kind, data);
    }
  }

  // A console takes part in the sessions it opened; an agent in every session on its number.
  bool in_session(const Client& c, const Session& s) const {
    return c.role == Role::Console ? s.console == c.id : c.number && s.number == *c.number;
  }

  // Tells the number's current agent, if one is open, and the console, then forgets the session;
  // an id already gone does nothing.
  void end_session(const std::string& id, const char* reason) {
    auto it = sessions.find(id);
    if (it == sessions.end()) return;
    const json ended = {{"reason", reason}, {"session_id", id}, {"type", "session_ended"}};
    if (auto agent = agent_of(it->second.number)) send_json(*agent, ended);
    send_json(it->second.console, ended);
    sessions.erase(it);
  }

  // The session it names (an id the sender has no part in ends nothing); without an id, every
  // session of the sender. When none ends, the sender alone hears "session_ended".
  void end(Client& c, const json& m) {
    {
      std::lock_guard lock(mutex);
      // While set, the "end" stays a record only: no reply and no session removed.
      if (ends_unanswered) return;
    }
    const char* reason = c.role == Role::Console ? kEndedByConsole : kEndedByAgent;
    std::vector<std::string> ids;
    const std::string* named = text_member(m, "session_id");
    // An empty session_id counts as none, which ends all of the sender's sessions.
    if (named && !named->empty()) {
      if (sessions.contains(*named) && in_session(c, sessions[*named])) ids.push_back(*named);
    } else {
      for (const auto& [id, s] : sessions) {
        if (in_session(c, s)) ids.push_back(id);
      }
    }
    if (ids.empty())
      send_json(c.id, {{"reason", reason}, {"session_id", named ? *named : ""}, {"type", "session_ended"}});
    for (const auto& id : ids) end_session(id, reason);
  }

  // A console that leaves ends its sessions; an agent that leaves keeps them for its return.
  void forget(const Client& c) {
    if (c.role == Role::Agent) {
      forget_agent(c);
      if (c.number) wait_for_return(*c.number);
      return;
    }
    std::vector<std::string> ids;
    for (const auto& [id, s] : sessions) {
      if (s.console == c.id) ids.push_back(id);
    }
    for (const auto& id : ids) end_session(id, kConsoleLeft);
  }

  // Runs `f` on the relay thread (dropped when the relay is not running).
  template <class F>
  void on_relay_thread(F f) {
    // stop() takes io away under this same lock, so the post never reaches a destroyed context; a
    // task posted after io->stop() but before that never runs.
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::move(f));
  }
};

TestRelay::TestRelay() : impl_(std::make_unique<Impl>()) {}

// stop() may throw, from join for instance; the destructor swallows that and then frees the
// reserved port, which stop() leaves held.
TestRelay::~TestRelay() {
  try {
    stop();
  } catch (...) {
  }
  impl_->release_reserved_port();
}

// Any earlier run is stopped first. Port 0 reserves a fresh port and listens on it beside the
// reservation with SO_REUSEPORT; a port equal to the reservation, as in start(port()) after
// stop(), does the same, and any other port is bound plainly. Relay state is set only after listen
// succeeds, so a throw leaves the relay stopped.
void TestRelay::start(std::uint16_t port) {
  stop();
  Impl& s = *impl_;
  // The concurrency hint of 1 matches the single thread that runs the context.
  auto io = std::make_unique<asio::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*io);
  if (port == 0) {
    s.release_reserved_port();
    s.reserved_fd = reserve_port(0);
    if (s.reserved_fd >= 0) s.reserved_port = port_of(s.reserved_fd);
    port = s.reserved_port;  // 0 still when no port could be reserved: any free one then
  }
  const bool reserved = port != 0 && port == s.reserved_port;
  try {
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol());
    // Lets a restart bind the port while old connections linger in TIME_WAIT.
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    if (reserved) acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    {
      std::lock_guard lock(s.mutex);
      // Accepted sockets inherit it, and the window they offer follows from it.
      if (s.agent_read_rate) acceptor->set_option(asio::socket_base::receive_buffer_size(4096));
    }
    acceptor->bind(endpoint);
    acceptor->listen();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("test relay: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                             e.code().message());
  }
  {
    std::lock_guard lock(s.mutex);
    // Both are published under the lock: port() reads the first, on_relay_thread checks the
    // second.
    s.port = acceptor->local_endpoint().port();
    s.io = std::move(io);
  }
  s.acceptor = std::move(acceptor);
  asio::co_spawn(*s.io, s.accept_loop(), asio::detached);
  // run() is restarted after an exception escapes a handler, so the context keeps serving the
  // other connections; it returns normally only after io->stop().
  s.thread = std::thread([&s] {
    for (;;) {
      try {
        s.io->run();
        return;
      } catch (...) {
        // A handler that throws loses its connection only.
      }
    }
  });
}

// hold(false) comes first, since a held relay thread would never run the posted close. Sockets are
// closed on the relay thread, which owns them; after the wait and join the relay-side maps are
// cleared here. Devices, tokens and the id counters stay.
void TestRelay::stop() {
  Impl& s = *impl_;
  hold(false);
  if (!s.thread.joinable()) return;
  asio::post(*s.io, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
    for (auto& [id, c] : s.clients) s.drop_client(c);
  });
  // Let the connections record their end, then stop whatever still waits.
  s.wait_until_closed();
  s.io->stop();
  s.thread.join();
  s.clients.clear();
  s.agents.clear();
  s.sessions.clear();
  s.absent_since.clear();
  s.watching_absent = false;
  s.acceptor.reset();
  // The context is taken out under the lock, so a concurrent on_relay_thread sees null and drops
  // its task, and is destroyed after the lock is released.
  std::unique_ptr<asio::io_context> io;
  {
    std::lock_guard lock(s.mutex);
    io = std::move(s.io);
  }
  io.reset();
}

// pace_read reads the rate on each message, so reads slow at once; the small receive buffer comes
// only with the next start().
void TestRelay::limit_agent_reads(std::size_t bytes_per_second) {
  std::lock_guard lock(impl_->mutex);
  impl_->agent_read_rate = bytes_per_second;
}

void TestRelay::leave_ends_unanswered(bool unanswered) {
  std::lock_guard lock(impl_->mutex);
  impl_->ends_unanswered = unanswered;
}

void TestRelay::leave_unknown_connects_unanswered(bool unanswered) {
  std::lock_guard lock(impl_->mutex);
  impl_->unknown_connects_unanswered = unanswered;
}

void TestRelay::set_agent_return_bound(Clock::duration bound) {
  std::lock_guard lock(impl_->mutex);
  impl_->agent_return_bound = bound;
}

void TestRelay::use_clock(std::function<Clock::time_point()> now) {
  std::lock_guard lock(impl_->mutex);
  impl_->clock = std::move(now);
}

// Holding posts a task that blocks the relay thread on the condition variable until `held` is
// false; releasing flips the flag and notifies. An unchanged value returns early, so two blocking
// tasks are never posted. On a stopped relay the task is dropped and start() clears the flag
// through stop().
void TestRelay::hold(bool held) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    if (s.held == held) return;
    s.held = held;
  }
  s.changed.notify_all();
  if (held) {
    s.on_relay_thread([&s] {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return !s.held; });
    });
  }
}

std::uint16_t TestRelay::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::string TestRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

std::vector<TestRelay::Record> TestRelay::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

// `done` is checked at once and after each notify, always under the lock; when it already holds,
// nothing waits.
bool TestRelay::wait_until(const std::function<bool(const std::vector<Record>&)>& done,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->records); });
}

// Scans the whole log on each wake, so the earliest match wins, even one recorded before the call.
std::optional<TestRelay::Record> TestRelay::wait_for(const std::function<bool(const Record&)>& match,
                                                     std::chrono::milliseconds timeout) const {
  std::optional<Record> found;
  wait_until(
      [&](const std::vector<Record>& records) {
        for (const auto& r : records) {
          if (match(r)) {
            found = r;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Pass the id already known as `after` to wait for a reconnection rather than the old connection.
std::optional<int> TestRelay::wait_for_connection(Role role, int after, std::chrono::milliseconds timeout) const {
  auto r = wait_for([&](const Record& r) { return r.kind == Kind::Opened && r.role == role && r.connection > after; },
                    timeout);
  return r ? std::optional<int>(r->connection) : std::nullopt;
}

// Built from a snapshot of the log: a connection is open from its Opened record until its Closed
// record, and the map keeps ids ascending.
std::vector<int> TestRelay::open_connections(Role role) const {
  std::map<int, bool> open;
  for (const auto& r : log()) {
    if (r.role != role) continue;
    if (r.kind == Kind::Opened) open[r.connection] = true;
    if (r.kind == Kind::Closed) open.erase(r.connection);
  }
  std::vector<int> ids;
  for (const auto& [id, _] : open) ids.push_back(id);
  return ids;
}

void TestRelay::send_text(int connection, std::string text) { send(connection, Kind::Text, std::move(text)); }
void TestRelay::send_binary(int connection, std::string bytes) { send(connection, Kind::Binary, std::move(bytes)); }
void TestRelay::send_ping(int connection, std::string payload) { send(connection, Kind::Ping, std::move(payload)); }
void TestRelay::send_close(int connection, std::string reason) { send(connection, Kind::Close, std::move(reason)); }

// Posted because clients and their queues belong to the relay thread; the data moves into the
// task, and a stopped relay drops the request.
void TestRelay::send(int connection, Kind kind, std::string data) {
  impl_->on_relay_thread([s = impl_.get(), connection, kind, data = std::move(data)]() mutable {
    s->enqueue(s->find(connection), kind, std::move(data));
  });
}

void TestRelay::drop(int connection) {
  impl_->on_relay_thread([s = impl_.get(), connection] { s->drop_client(s->find(connection)); });
}

// Only Text records count; Binary and control frames are skipped.
std::vector<std::string> texts_of(const std::vector<TestRelay::Record>& log, int connection,
                                  TestRelay::Direction direction) {
  std::vector<std::string> texts;
  for (const auto& r : log) {
    if (r.connection == connection && r.direction == direction && r.kind == TestRelay::Kind::Text)
      texts.push_back(r.data);
  }
  return texts;
}

// Empty for a non-Text record, for text that is not a JSON object, or for a missing or non-string
// "type".
std::string type_of(const TestRelay::Record& r) {
  if (r.kind != TestRelay::Kind::Text) return {};
  const json m = parse_relay_json(r.data);
  const std::string* type = m.is_object() ? text_member(m, "type") : nullptr;
  return type ? *type : std::string();
}

}  // namespace varnolt::testing
