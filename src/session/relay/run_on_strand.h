#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace varnolt {

namespace strand_detail {

// Shared by the caller and the operation; the signal is emitted on the strand only, and only
// while the operation runs.
struct Link {
  boost::asio::cancellation_signal signal;
  bool done = false;  // touched on the strand only
};

template <class T>
boost::asio::awaitable<T> marking_done(std::shared_ptr<Link> link, boost::asio::awaitable<T> op) {
  struct Mark {
    Link& link;
    ~Mark() { link.done = true; }
  } mark{*link};
  co_return co_await std::move(op);
}

}  // namespace strand_detail

// Runs `op` on `strand` and waits for it. A cancellation of the caller reaches `op` by a post to
// the strand, through a signal that lives as long as anything may still emit it; one that gets
// there after `op` has ended is dropped. (co_spawn's own forwarding to another executor emits
// through a pointer into the caller's slot, which the caller frees as soon as `op` completes.)
template <class T, class Strand>
boost::asio::awaitable<T> run_on_strand(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto link = std::make_shared<strand_detail::Link>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([link, strand](asio::cancellation_type type) {
      asio::post(strand, [link, type] {
        if (!link->done) link->signal.emit(type);
      });
    });
  }
  // Built outside the co_await expression: GCC 12 may destroy its temporaries twice.
  auto spawned = asio::co_spawn(strand, strand_detail::marking_done(link, std::move(op)),
                                asio::bind_cancellation_slot(link->signal.slot(), asio::use_awaitable));
  co_return co_await std::move(spawned);
}

}  // namespace varnolt
