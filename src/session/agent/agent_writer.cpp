#include "session/agent/agent_writer.h"

#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/stage_trace.h"

namespace varnolt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

enum class Source { Queue = 0, Frame = 1, Timer = 2 };

// A tick taken later than this after it was due moves the schedule instead of being made up.
constexpr auto kLateTick = std::chrono::milliseconds(5);

// Clears the wake-up hooks when the writer ends, so a sender that outlives it posts nothing.
struct NotifyGuard {
  OutgoingReceiver& queue;
  FrameReceiver& frames;
  ~NotifyGuard() {
    queue.set_notify(nullptr);
    frames.set_notify(nullptr);
  }
};

std::string build_heartbeat() { return nlohmann::json{{"type", "heartbeat"}}.dump(); }

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<void> agent_writer(std::shared_ptr<WsConnection> ws, OutgoingReceiver queue, FrameReceiver frames,
                                   AgentWriterOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // One timer serves as the wake-up signal (cancelled by a poke) and as the heartbeat deadline.
  auto wake = std::make_shared<asio::steady_timer>(executor);
  std::weak_ptr<asio::steady_timer> weak_wake = wake;
  auto poke = [executor, weak_wake] {
    asio::post(executor, [weak_wake] {
      if (auto timer = weak_wake.lock()) timer->cancel();
    });
  };
  queue.set_notify(poke);
  frames.set_notify(poke);
  NotifyGuard guard{queue, frames};

  std::mt19937_64 rng(options.seed ? *options.seed : std::random_device{}());
  std::uniform_int_distribution<int> draw(0, 2);
  auto due = Clock::now();

  auto ready = [&](Source s) {
    switch (s) {
      case Source::Queue:
        return queue.ready() || queue.closed();
      case Source::Frame:
        return frames.has_new() || frames.sender_gone();
      case Source::Timer:
        return Clock::now() >= due;
    }
    return false;
  };

  for (;;) {
    Source taken{};
    for (;;) {
      const int start = draw(rng);
      bool found = false;
      for (int i = 0; i < 3 && !found; ++i) {
        taken = static_cast<Source>((start + i) % 3);
        found = ready(taken);
      }
      if (found) break;
      wake->expires_at(due);
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await cancelled()) co_return;
    }

    // Each send's awaitable is built outside the co_await expression: GCC 12 may destroy the
    // temporaries of that expression twice.
    try {
      switch (taken) {
        case Source::Queue: {
          auto message = queue.try_pop();
          if (!message) co_return;  // closed and empty
          if (message->kind == OutgoingMessage::Kind::Close) {
            auto closing = ws->close_cleanly();
            co_await std::move(closing);
            co_return;
          }
          auto sending = ws->send(std::move(*message));
          co_await std::move(sending);
          break;
        }
        case Source::Frame: {
          const bool gone = frames.sender_gone();
          if (frames.has_new()) {
            if (auto packet = frames.take_new()) {
              const std::size_t size = packet->size();
              stage_mark("taken", size);
              auto sending = ws->send(OutgoingMessage::binary(std::move(*packet)));
              co_await std::move(sending);
              stage_mark("sent", size);
            }
          } else if (gone) {
            co_return;
          }
          break;
        }
        case Source::Timer: {
          const auto now = Clock::now();
          due = now > due + kLateTick ? now + options.heartbeat_period : due + options.heartbeat_period;
          auto ping = ws->send(OutgoingMessage::ping({}));
          co_await std::move(ping);
          auto heartbeat = ws->send(OutgoingMessage::text(build_heartbeat()));
          co_await std::move(heartbeat);
          break;
        }
      }
    } catch (...) {
      co_return;  // a failed send ends the writer; the error is dropped
    }
    if (co_await cancelled()) co_return;
  }
}

AbortHandle spawn_agent_writer(const asio::any_io_executor& executor, std::shared_ptr<WsConnection> ws,
                               OutgoingReceiver queue, FrameReceiver frames, AgentWriterOptions options) {
  auto strand = asio::make_strand(executor);
  struct Control {
    asio::cancellation_signal signal;
    bool done = false;  // touched on the strand only
  };
  auto control = std::make_shared<Control>();
  asio::co_spawn(strand, agent_writer(std::move(ws), std::move(queue), std::move(frames), options),
                 asio::bind_cancellation_slot(control->signal.slot(), [control, strand](std::exception_ptr) {
                   control->done = true;
                   // The task may still touch the signal while it unwinds: release it after that.
                   asio::post(strand, [control] {});
                 }));
  return AbortHandle([strand, control] {
    asio::post(strand, [control] {
      if (!control->done) control->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

}  // namespace varnolt
