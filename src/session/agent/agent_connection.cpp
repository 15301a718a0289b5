#include "session/agent/agent_connection.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/stage_trace.h"
#include "base/unicode_text.h"
#include "core/local_address.h"
#include "platform/host_name.h"
#include "session/agent/agent_message_handlers.h"
#include "session/relay/relay_endpoint.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {

namespace asio = boost::asio;

namespace {

// The operating system named in "hello".
constexpr const char* kOs = "linux";

std::string host_name_for_hello() {
  auto name = system_host_name();
  if (!name || !is_valid_utf8(*name)) return "VARNOLT-HOST";
  return *name;
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

// The capture loop runs on a thread of its own and ends by itself once `running` is false.
void start_capture(std::function<void(CaptureLoopInputs)> capture, CaptureLoopInputs inputs) {
  try {
    std::thread([capture = std::move(capture), inputs = std::move(inputs)]() mutable {
      try {
        capture(std::move(inputs));
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // without a thread there is no capture: the frame sender is gone and the writer ends
  }
}

// Handles each Text message on `worker`, one at a time: the loop waits for a handler to finish
// before it takes the next message. Handlers may block; the runtime's threads never do.
asio::awaitable<void> receive_loop(std::shared_ptr<WsConnection> ws, AgentHandlerContext context,
                                   asio::thread_pool& worker) {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  auto shared_context = std::make_shared<const AgentHandlerContext>(std::move(context));
  for (;;) {
    std::optional<WsConnection::Message> message;
    try {
      message = co_await ws->receive();
    } catch (...) {
      co_return;  // a receive error ends the connection like a Close
    }
    if (!message) co_return;
    if (message->binary) continue;
    stage_mark("text-read", message->data.size());
    asio::post(worker, [done, shared_context, text = std::move(message->data)] {
      handle_agent_text(text, *shared_context);
      done->try_send(boost::system::error_code{});
    });
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::string agent_endpoint(const std::string& ws_base) { return relay_endpoint(ws_base, "/ws/agent"); }

// Every awaitable here is built outside its co_await expression: GCC 12 may destroy the
// temporaries of that expression twice.
asio::awaitable<Result<void>> run_agent_connection(std::shared_ptr<AppHandle> app, std::string ws_base,
                                                   AgentCells cells, AgentLayers layers) {
  const std::string url = agent_endpoint(ws_base);
  std::shared_ptr<WsConnection> ws;
  std::exception_ptr failure;
  try {
    auto connecting = connect_websocket(url, layers.relay);
    ws = co_await std::move(connecting);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_return Error{"conectar agent WS", error_text(failure)};
  // Counted open until this connection's end.
  const std::shared_ptr<void> link = cells.relay_links->hold();

  auto queue_ends = make_outgoing_queue();
  auto frame_ends = make_latest_channel<std::string>();
  const OutgoingSender own = queue_ends.first;
  cells.agent_sender->set(own);

  const std::string hello = hello_message(host_name_for_hello(), local_ip_address(), kOs, cells.device_token->get());
  try {
    auto sending = ws->send(OutgoingMessage::text(hello));
    co_await std::move(sending);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    ws->close();
    co_return Error{error_text(failure)};
  }

  ws->on_control([own = own](WsConnection::Control control, const std::string& payload) {
    if (control == WsConnection::Control::Ping) own.send(OutgoingMessage::pong(payload));
  });
  const AbortHandle writer =
      spawn_agent_writer(app->runtime(), ws, std::move(queue_ends.second), std::move(frame_ends.second), layers.writer);

  auto running = std::make_shared<std::atomic<bool>>(true);
  start_capture(layers.capture,
                CaptureLoopInputs{running, cells.sharing, cells.shared_session, cells.frame_size, cells.screen_size,
                                  std::move(frame_ends.first), own, cells.screen_origin});

  // The local end of a session (end_session) lets go of this connection's held input too.
  cells.release_held_input->set(layers.release_held);
  try {
    // Handlers may block (file access, injection): they run on a thread of this connection.
    asio::thread_pool handler_thread(1);
    auto receiving = receive_loop(ws, AgentHandlerContext{app, cells, own, layers.inject}, handler_thread);
    co_await std::move(receiving);
  } catch (...) {
    failure = std::current_exception();  // no handler thread: the connection ends all the same
  }

  // Without the relay no session goes on: nothing stays pressed.
  cells.release_held_input->set(nullptr);
  if (layers.release_held) layers.release_held();
  running->store(false);
  writer.abort();
  ws->close();
  if (failure) std::rethrow_exception(failure);
  co_return Result<void>::success();
}

}  // namespace varnolt
