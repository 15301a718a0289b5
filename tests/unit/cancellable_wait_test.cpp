/*
 * Tests cancellable_wait, which awaits an operation inside a coroutine. Cancelling the wait ends
 * the waiter with an error, while the operation itself runs on to its end. The keep-alive object
 * handed in is released only when the operation finishes. Results and exceptions of operations
 * that aren't cancelled pass through unchanged.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/relay/cancellable_wait.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An operation that finishes only when its timer is cancelled by the test, never by the wait.
asio::awaitable<int> slow_op(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<bool> finished) {
  // The timer's cancellation error is swallowed, so slow_op marks itself finished and returns 7
  // only once the test cancels the timer; the one-hour expiry never comes during the test.
  try {
    co_await timer->async_wait(asio::use_awaitable);
  } catch (...) {
  }
  *finished = true;
  co_return 7;
}

TEST(CancellableWait, CancellingTheWaitLeavesTheOperationRunning) {
  asio::io_context ioc;
  auto timer = std::make_shared<asio::steady_timer>(ioc, 1h);
  auto finished = std::make_shared<bool>(false);
  auto keep_alive = std::make_shared<int>(0);
  // Only this weak_ptr stays in the test, so its expiry shows when cancellable_wait drops the
  // keep-alive.
  std::weak_ptr<int> kept = keep_alive;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool waited = false;

  asio::co_spawn(ioc, cancellable_wait(slow_op(timer, finished), std::move(keep_alive)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int) {
                   waited = true;
                   outcome = e;
                 }));
  // poll runs ready handlers without blocking, so the operation starts and parks on its timer.
  ioc.poll();
  EXPECT_FALSE(waited);
  // The terminal cancellation goes through the slot bound to the completion handler, so it reaches
  // the wait and not the inner operation.
  signal.emit(asio::cancellation_type::terminal);
  ioc.poll();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(outcome) << "the wait ends with an error";
  EXPECT_FALSE(*finished) << "the operation itself was not cancelled";
  EXPECT_FALSE(kept.expired()) << "kept alive while the operation runs";

  // Cancelling the timer lets slow_op finish, after which the keep-alive is released.
  timer->cancel();
  ioc.poll();
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(kept.expired());
}

TEST(CancellableWait, PassesResultsAndErrorsThrough) {
  asio::io_context ioc;
  int value = 0;
  std::string error;
  asio::co_spawn(ioc, cancellable_wait([]() -> asio::awaitable<int> { co_return 42; }()),
                 [&](std::exception_ptr, int v) { value = v; });
  asio::co_spawn(ioc, cancellable_wait([]() -> asio::awaitable<void> {
                   throw std::runtime_error("refused");
                   co_return;
                 }()),
                 [&](std::exception_ptr e) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     error = x.what();
                   }
                 });
  // run returns once both coroutines have completed and their handlers have run.
  ioc.run();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(error, "refused");
}

}  // namespace
}  // namespace varnolt
