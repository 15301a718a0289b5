#pragma once

#include <functional>
#include <memory>
#include <stdexcept>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_context.h"
#include "core/app_handle.h"
#include "core/app_state.h"
#include "core/invocation.h"

namespace varnolt::webview {

// The webview shell: one GTK window with a WebKitWebView that shows the page of an
// AppContext. Everything here runs on the GTK main thread unless a comment says otherwise.
//
// The page's transport:
// - invoke: window.webkit.messageHandlers.varnolt.postMessage({cmd, args}) gives a promise
//   that resolves with the command's JSON answer (members in the order the command built
//   them), or rejects with the rejection value itself (a string for a text).
// - listen: invoke "plugin:event|listen" with {event, target: {kind: "Any"}, handler: <id>};
//   it resolves with a numeric event id. "plugin:event|unlisten" takes {event, eventId}.
//   Listeners are dropped whenever the window loads a new document.
// - events: window.__varnoltEvent(handler, {event, id, payload}) is evaluated in the page
//   for each listener of the event.
// Only the top document of the page's own origin may call; calls from any other document
// (a frame, or after a navigation elsewhere) are rejected.

// The command handler: takes a call of the program's own commands; false means "no such
// command" and the shell rejects the call with its command-not-found text.
using CommandHandler = std::function<bool(Invocation)>;

class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the window event loop on the calling thread until the window is closed.
  virtual void run() = 0;
  // Closes the window, which ends run(). Safe from any thread.
  virtual void close() = 0;
};

class Builder {
 public:
  Builder& manage(std::shared_ptr<AppState> state);
  Builder& invoke_handler(CommandHandler handler);
  Builder& runtime(boost::asio::any_io_executor executor);
  // Initialises GTK, creates the window and starts loading the page. Throws ShellError with
  // the shell's description when that fails (no display, for example).
  std::unique_ptr<Application> build(AppContext context);

 private:
  std::shared_ptr<AppState> state_;
  CommandHandler handler_;
  boost::asio::any_io_executor executor_;
};

}  // namespace varnolt::webview
