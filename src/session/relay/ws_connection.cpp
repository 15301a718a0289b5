#include "session/relay/ws_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <stdexcept>
#include <utility>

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

#include "session/relay/run_on_strand.h"
#include "session/relay/ws_url.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Strand = asio::strand<asio::any_io_executor>;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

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
    asio::post(strand_, [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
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
    }
    if (ec) fail("WebSocket send", ec);
  }

  static asio::awaitable<std::optional<Message>> do_receive(std::shared_ptr<BeastConnection> self) {
    InFlight guard(self->reading_, "receive");
    beast::flat_buffer buffer;
    error_code ec;
    co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ends_normally(ec)) co_return std::nullopt;
    if (ec) fail("WebSocket receive", ec);
    co_return Message{self->ws_.got_binary(), beast::buffers_to_string(buffer.data())};
  }

  Strand strand_;
  Stream ws_;
  std::function<void(Control, const std::string&)> control_;
  bool reading_ = false;
  bool writing_ = false;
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

asio::awaitable<tcp::resolver::results_type> resolve(const WsUrl& url) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  error_code ec;
  auto results = co_await resolver.async_resolve(url.host, url.port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("resolve " + url.host, ec);
  co_return results;
}

asio::awaitable<void> connect_tcp(beast::tcp_stream& stream, const WsUrl& url) {
  const auto endpoints = co_await resolve(url);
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

// One deadline for everything up to the end of the WebSocket handshake: the TCP stream's expiry
// holds for connect and for every read and write of the TLS and WebSocket handshakes.
void start_open_deadline(beast::tcp_stream& stream, const RelayTimeouts& timeouts) {
  stream.expires_after(timeouts.open);
}

// From the open connection on, the WebSocket layer watches for silence instead: a Ping after
// half the idle time without anything received, the end of the transport after the whole.
template <class Stream>
void watch_idle(Stream& ws, const RelayTimeouts& timeouts) {
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout option{};
  option.handshake_timeout = timeouts.open;  // the closing handshake
  option.idle_timeout = timeouts.idle;
  option.keep_alive_pings = true;
  ws.set_option(option);
}

asio::awaitable<std::shared_ptr<WsConnection>> open_plain(Strand strand, WsUrl url, RelayTimeouts timeouts) {
  auto connection = std::make_shared<BeastConnection<PlainStream>>(strand, strand);
  PlainStream& ws = connection->stream();
  start_open_deadline(beast::get_lowest_layer(ws), timeouts);
  co_await connect_tcp(beast::get_lowest_layer(ws), url);
  co_await handshake_websocket(ws, url);
  watch_idle(ws, timeouts);
  co_return connection;
}

asio::awaitable<std::shared_ptr<WsConnection>> open_tls(Strand strand, WsUrl url, RelayTimeouts timeouts) {
  auto connection = std::make_shared<BeastConnection<TlsStream>>(strand, strand, tls_client_context());
  TlsStream& ws = connection->stream();
  auto& tls = ws.next_layer();
  if (url.host_is_name && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    throw std::runtime_error("TLS: cannot set the server name " + url.host);
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));

  start_open_deadline(beast::get_lowest_layer(ws), timeouts);
  co_await connect_tcp(beast::get_lowest_layer(ws), url);
  error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) fail("TLS handshake with " + url.host_header, ec);
  co_await handshake_websocket(ws, url);
  watch_idle(ws, timeouts);
  co_return connection;
}

}  // namespace

asio::awaitable<std::shared_ptr<WsConnection>> connect_websocket(const std::string& url, RelayTimeouts timeouts) {
  WsUrl parts = parse_ws_url(url);
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  const bool secure = parts.secure;
  auto opening = run_on_strand(
      strand, secure ? open_tls(strand, std::move(parts), timeouts) : open_plain(strand, std::move(parts), timeouts));
  co_return co_await std::move(opening);
}

}  // namespace varnolt
