/*
 * Resolves a host and port to TCP endpoints, with the system resolver or a given NameLookup,
 * within a deadline. look_up_before spawns the lookup as a task of its own and races it against a
 * steady timer, both kept in shared state. The lookup's completion handler records its outcome and
 * cancels the timer; if the timer runs out first, the lookup is sent a terminal cancellation and
 * the wait throws. Every failure comes out as a runtime_error whose text starts with "resolve" and
 * the host.
 */
#include "session/relay/name_lookup.h"

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnolt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A resolver error becomes a runtime_error carrying its message; on success each entry's endpoint
// is copied in the resolver's order.
asio::awaitable<Endpoints> system_lookup(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw std::runtime_error(ec.message());
  Endpoints endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<Endpoints> look_up_before(const NameLookup& lookup, std::string host, std::string port,
                                          std::chrono::steady_clock::time_point deadline) {
  // The lookup runs as a task of its own, so that the deadline can end the wait for it even
  // when the lookup itself cannot be cut short.
  struct Race {
    // Shared by the waiting coroutine and the completion handler, so the handler can still write
    // here when it runs after a timeout has ended the wait.
    explicit Race(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    asio::cancellation_signal stop;
    bool done = false;
    std::exception_ptr error;
    std::optional<Endpoints> found;
  };
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(executor);
  race->wake.expires_at(deadline);
  // An empty NameLookup falls back to the system resolver.
  auto looking = lookup ? lookup(host, port) : system_lookup(host, port);
  asio::co_spawn(executor, std::move(looking),
                 asio::bind_cancellation_slot(race->stop.slot(), [race](std::exception_ptr error, Endpoints found) {
                   race->done = true;
                   race->error = error;
                   if (!error) race->found = std::move(found);
                   // Wakes the wait early; `done` tells it that the lookup finished rather than
                   // the timer.
                   race->wake.cancel();
                 }));
  boost::system::error_code ec;
  // Skips the wait when the handler has already run.
  if (!race->done) {
    auto waiting = race->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    // as_tuple hands the cancel's operation_aborted back as `ec` instead of throwing it.
    std::tie(ec) = co_await std::move(waiting);
  }
  const std::string stage = "resolve " + host + ": ";
  if (!race->done) {
    // The lookup may still finish later; its handler then writes into `race`, which its capture
    // keeps alive.
    race->stop.emit(asio::cancellation_type::terminal);
    throw std::runtime_error(stage + (ec ? ec.message() : "timeout"));
  }
  if (race->error) {
    // Rethrown only to read its message and prefix the stage; an exception not derived from
    // std::exception passes through unchanged.
    try {
      std::rethrow_exception(race->error);
    } catch (const std::exception& e) {
      throw std::runtime_error(stage + e.what());
    }
  }
  // `found` is set whenever the lookup finished without an error.
  co_return std::move(*race->found);
}

}  // namespace varnolt
