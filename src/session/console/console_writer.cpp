#include "session/console/console_writer.h"

#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stage_trace.h"

namespace varnolt {

boost::asio::awaitable<void> console_writer(ConnectionHalf sending_half, OutgoingReceiver queue) {
  // A one-slot wake-up that every push and the last sender's departure poke; a poke that comes
  // while the writer is busy stays in the slot, so none is lost.
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto wakeup = std::make_shared<Wakeup>(co_await boost::asio::this_coro::executor, 1);
  queue.set_notify([weak = std::weak_ptr<Wakeup>(wakeup)] {
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  });

  for (;;) {
    if (auto message = queue.try_pop()) {
      try {
        // Built apart from the co_await: GCC 12 may destroy that expression's temporaries twice.
        const std::size_t size = message->data.size();
        auto sending = sending_half->ws()->send(std::move(*message));
        co_await std::move(sending);
        stage_mark("text-sent", size);
      } catch (...) {
        break;
      }
      continue;
    }
    if (queue.closed()) break;
    co_await wakeup->async_receive(boost::asio::use_awaitable);
  }
  queue.set_notify(nullptr);
  { const OutgoingReceiver gone = std::move(queue); }  // later sends fail at once
  auto closing = close_connection(std::move(sending_half));
  co_await std::move(closing);
}

boost::asio::awaitable<void> close_connection(ConnectionHalf half) {
  try {
    auto closing = half->ws()->close_cleanly();
    co_await std::move(closing);
  } catch (...) {
  }
}

}  // namespace varnolt
