#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "session/relay/run_on_strand.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Go = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Opened once by one thread, waited for by another.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// A caller on one strand waits for an operation on another, on a pool of three threads.
struct Strands {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> caller = asio::make_strand(io.get_executor());
  asio::strand<asio::io_context::executor_type> target = asio::make_strand(io.get_executor());
  asio::cancellation_signal signal;  // bound to the caller; emitted on the caller's strand
  std::optional<int> result;
  std::exception_ptr error;
  Gate caller_done;

  template <class Op>
  void spawn_caller(Op op) {
    asio::co_spawn(caller, run_on_strand(target, std::move(op)),
                   asio::bind_cancellation_slot(signal.slot(), [this](std::exception_ptr e, int value) {
                     if (e)
                       error = e;
                     else
                       result = value;
                     caller_done.open();
                   }));
  }
  void run() {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& t : threads) t.join();
  }
};

// The cancellation is emitted just before the operation ends and reaches the operation's strand
// only once the caller has gone on: by then nothing of the operation may be touched.
TEST(RunOnStrand, ACancellationThatArrivesAfterTheOperationEndedIsDropped) {
  Strands s;
  auto go = std::make_shared<Go>(s.io, 1);
  Gate ending;
  auto op = [](Strands& s, std::shared_ptr<Go> go, Gate& ending) -> asio::awaitable<int> {
    co_await go->async_receive(asio::use_awaitable);
    // Holds the operation's strand until the caller has gone on.
    asio::post(s.target, [&s] { EXPECT_TRUE(s.caller_done.wait()); });
    ending.open();
    co_return 7;
  };
  s.spawn_caller(op(s, go, ending));
  // Holds the caller's strand from before the end of the operation until the cancellation, so the
  // caller goes on only after it; the cancellation's post to the operation's strand waits there
  // behind the hold above.
  asio::post(s.caller, [&] {
    go->try_send(boost::system::error_code{});
    ASSERT_TRUE(ending.wait());
    s.signal.emit(asio::cancellation_type::terminal);
  });
  s.run();
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.result, 7);
}

TEST(RunOnStrand, ACancellationWhileTheOperationRunsReachesIt) {
  Strands s;
  auto op = [](Strands& s) -> asio::awaitable<int> {
    asio::steady_timer timer(s.target, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 7;
  };
  s.spawn_caller(op(s));
  asio::post(s.caller, [&] { s.signal.emit(asio::cancellation_type::terminal); });
  s.run();
  EXPECT_TRUE(s.error);
  EXPECT_FALSE(s.result);
}

}  // namespace
}  // namespace varnolt
