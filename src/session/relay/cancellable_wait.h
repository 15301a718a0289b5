#pragma once

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace varnolt {

// Runs `op` as a task of its own and waits for its result. Cancelling the caller ends only the
// wait (it throws); `op` runs on untouched and its result is dropped. Used where cancelling the
// operation itself would break a connection that others still use. `keep_alive` is held until
// `op` finishes (the object whose member coroutine `op` is).
template <class T>
boost::asio::awaitable<T> cancellable_wait(boost::asio::awaitable<T> op, std::shared_ptr<void> keep_alive = {}) {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  using Result = std::variant<Value, std::exception_ptr>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Result)>;

  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  boost::asio::co_spawn(
      executor,
      [](std::shared_ptr<void> keep_alive, boost::asio::awaitable<T> op,
         std::shared_ptr<Channel> channel) -> boost::asio::awaitable<void> {
        Result result;
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            result.template emplace<0>();
          } else {
            result.template emplace<0>(co_await std::move(op));
          }
        } catch (...) {
          result.template emplace<1>(std::current_exception());
        }
        channel->try_send(boost::system::error_code{}, std::move(result));
        keep_alive.reset();
      }(std::move(keep_alive), std::move(op), channel),
      [](std::exception_ptr) {});

  Result result = co_await channel->async_receive(boost::asio::use_awaitable);
  if (result.index() == 1) std::rethrow_exception(std::get<1>(result));
  if constexpr (std::is_void_v<T>) {
    co_return;
  } else {
    co_return std::move(std::get<0>(result));
  }
}

}  // namespace varnolt
