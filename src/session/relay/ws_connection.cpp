#include "session/relay/ws_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "session/relay/link_activity.h"
#include "session/relay/run_on_strand.h"
#include "session/relay/ws_url.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// A rate policy that limits nothing: it tells the connection's LinkActivity of every socket read
// and write. The stream calls it on the connection's strand.
class ActivityPolicy {
 public:
  void watch(std::shared_ptr<LinkActivity> activity) { activity_ = std::move(activity); }

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = (std::numeric_limits<std::size_t>::max)();

  std::size_t available_read_bytes() const { return kAll; }
  std::size_t available_write_bytes() {
    if (activity_) activity_->write_started(Clock::now());
    return kAll;
  }
  void transfer_read_bytes(std::size_t n) {
    if (activity_ && n > 0) activity_->received(Clock::now());
  }
  void transfer_write_bytes(std::size_t n) {
    if (activity_) activity_->write_ended(Clock::now(), n > 0);
  }
  void on_timer() {}

  std::shared_ptr<LinkActivity> activity_;
};

using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, ActivityPolicy>;
using PlainStream = websocket::stream<TcpStream>;
using TlsStream = websocket::stream<beast::ssl_stream<TcpStream>>;

[[noreturn]] void fail(const std::string& what, const error_code& ec) {
  throw std::runtime_error(what + ": " + ec.message());
}

// One client context for the process: the system's certificate store, peer verification on.
asio::ssl::context& tls_client_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

bool ends_normally(const error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

template <class Stream>
class BeastConnection final : public WsConnection, public std::enable_shared_from_this<BeastConnection<Stream>> {
 public:
  template <class... Args>
  explicit BeastConnection(Strand strand, Args&&... args)
      : strand_(std::move(strand)), ws_(std::forward<Args>(args)...) {
    // Each message goes out as one frame, masked through a buffer large enough for most frames.
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(64 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (!control_) return;
      const Control control = kind == websocket::frame_type::ping   ? Control::Ping
                              : kind == websocket::frame_type::pong ? Control::Pong
                                                                    : Control::Close;
      try {
        control_(control, std::string(payload));
      } catch (...) {
      }
    });
  }

  Stream& stream() { return ws_; }
  const Strand& strand() const { return strand_; }

  asio::awaitable<void> send(OutgoingMessage message) override {
    auto sending = run_on_strand(strand_, do_send(this->shared_from_this(), std::move(message)));
    co_await std::move(sending);
  }

  asio::awaitable<std::optional<Message>> receive() override {
    auto receiving = run_on_strand(strand_, do_receive(this->shared_from_this()));
    co_return co_await std::move(receiving);
  }

  void on_control(std::function<void(Control, const std::string&)> f) override {
    asio::post(strand_,
               [self = this->shared_from_this(), f = std::move(f)]() mutable { self->control_ = std::move(f); });
  }

  void close() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->end_transport(); });
  }

  asio::awaitable<void> close_cleanly() override {
    auto closing = run_on_strand(strand_, do_close(this->shared_from_this()));
    co_await std::move(closing);
  }

  // From the open connection on, watches for quiet (see RelayTimeouts::idle). Call on the strand.
  void watch_quiet(std::chrono::milliseconds idle) {
    auto& lowest = beast::get_lowest_layer(ws_);
    lowest.expires_never();
    lowest.rate_policy().watch(activity_);
    activity_->received(Clock::now());
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    watch_timer_ = timer;
    asio::co_spawn(strand_, watch(this->weak_from_this(), std::move(timer), idle), asio::detached);
  }

  ~BeastConnection() override {
    // The watch waits without holding the connection: wake it, on the strand, to let it end.
    asio::post(strand_, [weak = watch_timer_] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  }

 private:
  void end_transport() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    if (auto timer = watch_timer_.lock()) timer->cancel();
  }

  // Ends the transport once the link has been quiet for `idle`, with a Ping at half of it. Holds
  // the connection only while it looks, never while it waits.
  static asio::awaitable<void> watch(std::weak_ptr<BeastConnection> weak, std::shared_ptr<asio::steady_timer> timer,
                                     std::chrono::milliseconds idle) {
    for (;;) {
      auto self = weak.lock();
      if (!self || !beast::get_lowest_layer(self->ws_).socket().is_open()) co_return;
      const auto now = Clock::now();
      const auto quiet = self->activity_->quiet(now);
      const auto stalled = self->activity_->stalled(now);
      if (quiet >= idle || stalled >= idle) {
        self->timed_out_ = true;
        self->end_transport();
        co_return;
      }
      const auto half = idle / 2;
      // Whatever came since the Ping answers it, a Pong or not.
      if (self->pinged_ && self->activity_->arrivals() != self->pinged_at_) self->pinged_ = false;
      bool ping_waits = false;
      if (quiet >= half && !self->pinged_) {
        // A send of the caller's goes first; the Ping follows it.
        ping_waits = self->writing_;
        if (!ping_waits) {
          self->pinged_ = true;
          self->pinged_at_ = self->activity_->arrivals();
          asio::co_spawn(self->strand_, keepalive_ping(self), asio::detached);
        }
      }
      Clock::duration next = quiet < half ? half - quiet : idle - quiet;
      if (stalled > Clock::duration{}) next = std::min<Clock::duration>(next, idle - stalled);
      if (ping_waits) next = std::min<Clock::duration>(next, idle / 16);
      timer->expires_after(next);
      self.reset();
      auto waiting = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
  }

  // The watch's own Ping; a send of the caller's waits until it is written.
  static asio::awaitable<void> keepalive_ping(std::shared_ptr<BeastConnection> self) {
    self->pinging_ = true;
    error_code ec;
    co_await self->ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
    self->pinging_ = false;
    self->ping_done_.cancel();
  }
  // One at a time of each kind; a second one while one is in flight is a caller's fault.
  struct InFlight {
    bool& flag;
    explicit InFlight(bool& f, const char* what) : flag(f) {
      if (flag) throw std::logic_error(std::string(what) + " already in flight on this connection");
      flag = true;
    }
    ~InFlight() { flag = false; }
  };

  static asio::awaitable<void> do_send(std::shared_ptr<BeastConnection> self, OutgoingMessage message) {
    InFlight guard(self->writing_, "send");
    while (self->pinging_) {
      self->ping_done_.expires_at(Clock::time_point::max());
      auto waiting = self->ping_done_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    switch (message.kind) {
      case OutgoingMessage::Kind::Text:
      case OutgoingMessage::Kind::Binary:
        self->ws_.binary(message.kind == OutgoingMessage::Kind::Binary);
        co_await self->ws_.async_write(asio::buffer(message.data), token);
        break;
      case OutgoingMessage::Kind::Ping:
      case OutgoingMessage::Kind::Pong: {
        if (message.data.size() > websocket::ping_data::static_capacity) {
          throw std::runtime_error("control frame payload longer than 125 bytes");
        }
        const websocket::ping_data payload(message.data.data(), message.data.size());
        if (message.kind == OutgoingMessage::Kind::Ping) {
          co_await self->ws_.async_ping(payload, token);
        } else {
          co_await self->ws_.async_pong(payload, token);
        }
        break;
      }
      case OutgoingMessage::Kind::Close:
        throw std::logic_error("a Close is not sent as a message: use close_cleanly");
    }
    if (ec) fail("WebSocket send", self->timed_out_ ? error_code(beast::error::timeout) : ec);
  }

  // A receive still pending gets the peer's Close reply and ends with the end of the stream.
  static asio::awaitable<void> do_close(std::shared_ptr<BeastConnection> self) {
    if (self->writing_ || !beast::get_lowest_layer(self->ws_).socket().is_open() || !self->ws_.is_open()) {
      self->end_transport();
      co_return;
    }
    InFlight guard(self->writing_, "close");
    while (self->pinging_) {
      self->ping_done_.expires_at(Clock::time_point::max());
      auto waiting = self->ping_done_.async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(waiting);
    }
    error_code ignored;
    auto closing =
        self->ws_.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(closing);
    self->end_transport();
  }

  static asio::awaitable<std::optional<Message>> do_receive(std::shared_ptr<BeastConnection> self) {
    InFlight guard(self->reading_, "receive");
    beast::flat_buffer buffer;
    error_code ec;
    co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (self->timed_out_) fail("WebSocket receive", error_code(beast::error::timeout));
    if (ends_normally(ec)) co_return std::nullopt;
    if (ec) fail("WebSocket receive", ec);
    co_return Message{self->ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  Strand strand_;
  Stream ws_;
  std::function<void(Control, const std::string&)> control_;
  bool reading_ = false;
  bool writing_ = false;
  // The quiet watch; all on the strand.
  std::shared_ptr<LinkActivity> activity_ = std::make_shared<LinkActivity>(Clock::now());
  std::weak_ptr<asio::steady_timer> watch_timer_;  // the watch's own
  bool timed_out_ = false;
  bool pinged_ = false;          // the Ping of this quiet stretch has been sent
  std::uint64_t pinged_at_ = 0;  // the arrivals counted when it went
  bool pinging_ = false;         // that Ping is being written
  asio::steady_timer ping_done_{strand_};
};

// At most this much written data waits unsent in the kernel: a send completes only once the link
// has carried the rest, so the writer learns when the link is full instead of queueing seconds of
// video in an autotuned send buffer.
constexpr int kMaxUnsentBytes = 16 * 1024;

void limit_unsent_bytes(tcp::socket& socket) {
  const int limit = kMaxUnsentBytes;
  // Best effort: a kernel without the option keeps its default buffer.
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &limit, sizeof limit);
}

// Everything from the name lookup to the end of the WebSocket handshake shares one deadline: the
// lookup runs until it, and the TCP stream's expiry then holds it for the connect and for every
// read and write of the TLS and WebSocket handshakes.
struct Opening {
  WsUrl url;
  RelayTimeouts timeouts;
  NameLookup lookup;
};

asio::awaitable<void> connect_tcp(TcpStream& stream, const Opening& opening) {
  const WsUrl& url = opening.url;
  const auto deadline = Clock::now() + opening.timeouts.open;
  auto looking = look_up_before(opening.lookup, url.host, url.port, deadline);
  const Endpoints endpoints = co_await std::move(looking);
  stream.expires_at(deadline);
  error_code ec;
  co_await stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("connect to " + url.host_header, ec);
  // Input events and heartbeats are small; they go out at once instead of waiting for an ACK.
  stream.socket().set_option(tcp::no_delay(true), ec);
  limit_unsent_bytes(stream.socket());
}

template <class Stream>
asio::awaitable<void> handshake_websocket(Stream& ws, const WsUrl& url) {
  error_code ec;
  co_await ws.async_handshake(url.host_header, url.target, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("WebSocket handshake", ec);
}

// From the open connection on, the connection's own watch looks for quiet instead (the
// WebSocket layer's idle timeout counts only what arrives). The closing handshake keeps a limit.
template <class Stream>
void start_watch(BeastConnection<Stream>& connection, const Opening& opening) {
  websocket::stream_base::timeout option{};
  option.handshake_timeout = opening.timeouts.open;  // the closing handshake
  option.idle_timeout = websocket::stream_base::none();
  option.keep_alive_pings = false;
  connection.stream().set_option(option);
  connection.watch_quiet(opening.timeouts.idle);
}

asio::awaitable<std::shared_ptr<WsConnection>> open_plain(Strand strand, Opening opening) {
  auto connection = std::make_shared<BeastConnection<PlainStream>>(strand, strand);
  PlainStream& ws = connection->stream();
  co_await connect_tcp(beast::get_lowest_layer(ws), opening);
  co_await handshake_websocket(ws, opening.url);
  start_watch(*connection, opening);
  co_return connection;
}

asio::awaitable<std::shared_ptr<WsConnection>> open_tls(Strand strand, Opening opening) {
  const WsUrl& url = opening.url;
  auto connection = std::make_shared<BeastConnection<TlsStream>>(strand, strand, tls_client_context());
  TlsStream& ws = connection->stream();
  auto& tls = ws.next_layer();
  if (url.host_is_name && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    throw std::runtime_error("TLS: cannot set the server name " + url.host);
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));

  co_await connect_tcp(beast::get_lowest_layer(ws), opening);
  error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("TLS handshake with " + url.host_header, ec);
  co_await handshake_websocket(ws, url);
  start_watch(*connection, opening);
  co_return connection;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(const std::string& url, RelayTimeouts timeouts,
                                                                 NameLookup lookup) {
  Opening opening{parse_ws_url(url), timeouts, std::move(lookup)};
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool secure = opening.url.secure;
  auto opened =
      run_on_strand(strand, secure ? open_tls(strand, std::move(opening)) : open_plain(strand, std::move(opening)));
  co_return co_await std::move(opened);
}

}  // namespace varnolt
