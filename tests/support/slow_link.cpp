#include "support/slow_link.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace varnolt::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Each direction moves a slice every tick, so that the rate holds within a message too.
constexpr auto kTick = 20ms;
// Used for both the send and the receive buffer of every socket on either side.
constexpr int kSmallBuffer = 4096;

void shrink_buffers(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kSmallBuffer), ignored);
  // Without no_delay, small slices could be held back to be merged, which would blur the pacing.
  socket.set_option(tcp::no_delay(true), ignored);
}

}  // namespace

struct SlowLink::Impl {
  // The hint 1 tells asio that a single thread runs this context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t server_port = 0;
  mutable std::mutex mutex;
  Rates rates;
  std::vector<std::shared_ptr<tcp::socket>> sockets;  // touched on the link's thread only

  std::size_t rate(bool up) const {
    std::lock_guard lock(mutex);
    return up ? rates.up : rates.down;
  }

  asio::awaitable<void> carry(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, bool up) {
    std::array<char, 64 * 1024> buffer;
    asio::steady_timer timer(io);
    error_code ec;
    for (;;) {
      const std::size_t r = rate(up);
      // At rate 0 nothing is read and the connection stays open; it polls each tick, so a later
      // set_rates resumes it.
      if (r == 0) {
        timer.expires_after(kTick);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // For example, 10000 B/s gives 10000 * 20 / 1000 = 200 bytes per read, clamped to between 1
      // and the 64 KiB buffer; kFull reads up to a whole buffer.
      const std::size_t slice =
          r == kFull ? buffer.size() : std::clamp<std::size_t>(r * kTick.count() / 1000, 1, buffer.size());
      const std::size_t n = co_await from->async_read_some(asio::buffer(buffer.data(), slice),
                                                           asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (r != kFull) {
        // The pause matches the bytes actually read: 200 bytes at 10000 B/s waits 20000 µs, one
        // tick.
        timer.expires_after(std::chrono::microseconds(n * 1'000'000 / r));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    }
    // Closing both sockets makes the pending operation of the other direction fail, which ends
    // that coroutine too.
    from->close(ec);
    to->close(ec);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto client = std::make_shared<tcp::socket>(io);
      error_code ec;
      co_await acceptor.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto server = std::make_shared<tcp::socket>(io);
      server->open(tcp::v4(), ec);
      shrink_buffers(*server);
      co_await server->async_connect({asio::ip::make_address("127.0.0.1"), server_port},
                                     asio::redirect_error(asio::use_awaitable, ec));
      // The client socket is dropped with its pointer, so a connection the server refuses is
      // closed.
      if (ec) continue;
      shrink_buffers(*client);
      sockets.push_back(client);
      sockets.push_back(server);
      asio::co_spawn(io, carry(client, server, true), asio::detached);
      asio::co_spawn(io, carry(server, client, false), asio::detached);
    }
  }
};

SlowLink::SlowLink(std::uint16_t server_port, Rates rates) : impl_(std::make_unique<Impl>()) {
  impl_->server_port = server_port;
  impl_->rates = rates;
  // Port 0 lets the system choose; url() reads the chosen port back from the acceptor.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  // Accepted sockets start with it, so that the window offered from the first byte is small.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(kSmallBuffer));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SlowLink::~SlowLink() {
  // The loop is stopped and its thread joined before Impl, with every socket and coroutine, is
  // destroyed.
  impl_->io.stop();
  impl_->thread.join();
}

void SlowLink::set_rates(Rates rates) {
  std::lock_guard lock(impl_->mutex);
  impl_->rates = rates;
}

std::string SlowLink::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

}  // namespace varnolt::testing
