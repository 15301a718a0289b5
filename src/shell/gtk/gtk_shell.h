#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "core/app_state.h"
#include "shell/app_context.h"
#include "shell/application.h"

namespace varnolt::webview {

// The webview shell on GTK and WebKitGTK: one window whose WebKitWebView shows the page of an
// AppContext. Everything runs on the GTK main thread unless a comment says otherwise.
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
