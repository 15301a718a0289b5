#include "session/console/console_session.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stage_trace.h"
#include "session/console/console_events.h"
#include "session/console/console_text_message.h"
#include "session/console/console_writer.h"
#include "session/console/frame_backlog.h"
#include "session/media/frame_packet.h"
#include "session/relay/cancellable_wait.h"
#include "session/relay/connection_half.h"
#include "session/relay/relay_endpoint.h"
#include "session/relay/relay_protocol.h"
#include "session/relay/ws_connection.h"

namespace varnolt {
namespace {

namespace asio = boost::asio;

// Every awaitable here is built outside its co_await expression: GCC 12 may destroy the
// temporaries of that expression twice.

// connect_websocket keeps a reference to its URL; this copy lives as long as the connect does.
// A connection that opens once the session was aborted is closed here: nobody waits for it.
asio::awaitable<std::shared_ptr<WsConnection>> connect_owning_url(std::string url, RelayTimeouts timeouts,
                                                                  AbortFlag aborted) {
  auto connecting = connect_websocket(url, timeouts);
  std::shared_ptr<WsConnection> ws = co_await std::move(connecting);
  if (aborted->load()) {
    auto closing = ws->close_cleanly();
    co_await std::move(closing);
    co_return nullptr;
  }
  co_return ws;
}

// Closes the connection on a task of its own: the aborted session can wait for nothing.
void close_detached(const asio::any_io_executor& executor, ConnectionHalf half) {
  asio::co_spawn(executor, close_connection(std::move(half)), [](std::exception_ptr) {});
}

// The session's part of `console_sender`: once the session is over, its sender leaves the cell,
// so the writer, past what was queued, closes the connection. An aborted session leaves it to
// whoever aborted it (end_session queues "end" on it first).
class SenderRelease {
 public:
  SenderRelease(SharedCell<std::optional<OutgoingSender>> cell, OutgoingSender own, const ConsoleEvents& events)
      : cell_(std::move(cell)), own_(std::move(own)), events_(events) {}
  SenderRelease(const SenderRelease&) = delete;
  SenderRelease& operator=(const SenderRelease&) = delete;
  ~SenderRelease() {
    if (events_.aborted()) return;
    cell_->with([&](std::optional<OutgoingSender>& sender) {
      if (sender && sender->same_queue(own_)) sender.reset();
    });
  }

 private:
  SharedCell<std::optional<OutgoingSender>> cell_;
  OutgoingSender own_;
  const ConsoleEvents& events_;
};

// Tells the session how the "connect" send ended: none, or the error's text.
using ConnectSent = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<std::string>)>;

// Sends "connect", reports it, then runs the writer: one task, so that nothing queued can
// overtake "connect" and the writer runs whenever "connect" went out, even once the session's
// task was aborted.
asio::awaitable<void> connect_then_write(std::shared_ptr<WsConnection> ws, std::string connect,
                                         ConnectionHalf sending_half, OutgoingReceiver queue,
                                         std::shared_ptr<ConnectSent> sent) {
  try {
    auto sending = ws->send(OutgoingMessage::text(connect));
    co_await std::move(sending);
  } catch (const std::exception& e) {
    sent->try_send(boost::system::error_code{}, std::string(e.what()));
    co_return;
  } catch (...) {
    sent->try_send(boost::system::error_code{}, std::string("erro interno"));
    co_return;
  }
  ws.reset();
  sent->try_send(boost::system::error_code{}, std::nullopt);
  auto writing = console_writer(std::move(sending_half), std::move(queue));
  co_await std::move(writing);
}

// A frame goes to the page unless the page is behind; then frames are dropped up to the next
// one that a decoder can start from.
void handle_binary(const std::string& bytes, const ConsoleEvents& events,
                   const std::shared_ptr<FrameBacklog>& backlog) {
  static std::atomic<std::uint64_t> received{0};
  const std::uint64_t seq = stage_trace_on() ? ++received : 0;
  stage_mark("received", bytes.size(), seq);
  auto packet = read_frame_packet(bytes);
  if (!packet) return;
  const bool starts_group = packet->codec != "h264" || has_idr_slice(packet->payload);
  if (!backlog->admit(starts_group)) return;
  nlohmann::json event = frame_packet_event(*packet);
  // The page marks its own stages of this frame under the same number.
  if (seq != 0) event["trace"] = seq;
  stage_mark("emitted", bytes.size(), seq);
  events.emit_counted("console://frame", event, [backlog] { backlog->handled(); });
}

}  // namespace

std::string console_endpoint(const std::string& ws_base) { return relay_endpoint(ws_base, "/ws/console"); }

asio::awaitable<Result<void>> run_console_session(ConsoleInputs inputs, AbortFlag aborted) {
  const ConsoleEvents events(inputs.app, aborted);
  const std::string url = console_endpoint(inputs.ws_base);

  std::shared_ptr<WsConnection> ws;
  try {
    auto connecting = cancellable_wait(connect_owning_url(url, inputs.relay, aborted));
    ws = co_await std::move(connecting);
  } catch (const std::exception& e) {
    co_return Error{"conectar console WS", e.what()};
  }
  if (!ws) co_return Result<void>::success();  // aborted while connecting; already closed
  auto [sending_half, receiving_half] = split_connection(ws, inputs.relay_links->hold());
  const asio::any_io_executor runtime = inputs.app->runtime();
  if (events.aborted()) {
    receiving_half.reset();
    close_detached(runtime, std::move(sending_half));
    co_return Result<void>::success();
  }

  auto [own_sender, receiver] = make_outgoing_queue();
  inputs.console_sender->set(own_sender);
  const SenderRelease release(inputs.console_sender, own_sender, events);
  // The session's own sender answers Ping; it goes with the session.
  auto pong_sender = std::make_shared<OutgoingSender>(std::move(own_sender));
  ws->on_control(
      [weak = std::weak_ptr<OutgoingSender>(pong_sender)](WsConnection::Control control, const std::string& payload) {
        if (control != WsConnection::Control::Ping) return;
        if (auto sender = weak.lock()) sender->send(OutgoingMessage::pong(payload));
      });

  // Past this check "connect" is committed: it goes out, and the writer follows it with what the
  // queue holds by then, so an "end" queued at the abort reaches the relay behind it.
  if (events.aborted()) {
    receiving_half.reset();
    close_detached(runtime, std::move(sending_half));
    co_return Result<void>::success();
  }
  auto sent = std::make_shared<ConnectSent>(co_await asio::this_coro::executor, 1);
  asio::co_spawn(
      asio::make_strand(inputs.app->runtime()),
      connect_then_write(ws, connect_message(inputs.target, inputs.technician, inputs.view_only, inputs.password),
                         std::move(sending_half), std::move(receiver), sent),
      [](std::exception_ptr) {});  // nothing escapes onto a runtime thread
  std::optional<std::string> send_error;
  try {
    auto waiting = sent->async_receive(asio::use_awaitable);
    send_error = co_await std::move(waiting);
  } catch (...) {
    co_return Result<void>::success();  // the abort
  }
  if (send_error) co_return Error{*send_error};
  if (events.aborted()) co_return Result<void>::success();

  events.emit("console://waiting", {{"target", inputs.target}, {"viewOnly", inputs.view_only}});

  // Outlives the session while the page still holds frames of it.
  const auto backlog = std::make_shared<FrameBacklog>();
  bool live = false;  // "session_ready" has come
  while (!events.aborted()) {
    std::optional<WsConnection::Message> message;
    try {
      auto receiving = cancellable_wait(ws->receive(), ws);
      message = co_await std::move(receiving);
    } catch (...) {
      break;  // a receive error, or the abort
    }
    if (!message) break;
    if (message->binary) {
      handle_binary(message->data, events, backlog);
    } else {
      const ConsoleTextOutcome outcome =
          handle_console_text(message->data, *inputs.active_session, events, backlog, live);
      if (outcome == ConsoleTextOutcome::SessionOver) break;
      if (outcome == ConsoleTextOutcome::Ready) live = true;
    }
  }
  co_return Result<void>::success();
}

asio::awaitable<void> console_task(ConsoleInputs inputs, AbortFlag aborted) {
  const ConsoleEvents events(inputs.app, aborted);
  Result<void> outcome;
  try {
    auto session = run_console_session(std::move(inputs), aborted);
    outcome = co_await std::move(session);
  } catch (const std::exception& e) {
    outcome = Error{e.what()};
  }
  if (events.aborted()) co_return;
  if (!outcome.ok()) {
    const std::string chain = outcome.error().text();
    std::fputs(("console: " + chain + "\n").c_str(), stderr);
    events.emit("console://error", chain);
  }
  events.emit("console://closed", nullptr);
}

AbortHandle spawn_console_task(const asio::any_io_executor& executor, ConsoleInputs inputs) {
  auto strand = asio::make_strand(executor);
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(strand, console_task(std::move(inputs), aborted),
                 asio::bind_cancellation_slot(signal->slot(), [signal, strand](std::exception_ptr) {
                   // The finished task still unwinds on the strand and may touch the signal:
                   // keep it until after that.
                   asio::post(strand, [signal] {});
                 }));
  return AbortHandle([strand, signal, aborted] {
    {
      const std::lock_guard lock(console_emission_mutex());  // an event on its way goes out first
      if (aborted->exchange(true)) return;
    }
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
}

}  // namespace varnolt
