#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "shell/app_context.h"
#include "shell/application.h"
#include "shell/command_bridge.h"
#include "shell/gtk/g_owned.h"
#include "shell/listener_registry.h"

namespace varnolt::webview {

// The one GTK window with its WebKitWebView showing the page of an AppContext, and the glue
// between WebKit and the command bridge: the page's URI scheme, the script-message handler,
// the bridge script, and event delivery. Everything here runs on the GTK main thread. GTK
// holds only weak references to it, so callbacks after it is gone do nothing.
class ShellWindow : public std::enable_shared_from_this<ShellWindow> {
 public:
  ShellWindow(AppContext context, std::shared_ptr<AppState> state, CommandHandler handler,
              boost::asio::any_io_executor executor);
  ShellWindow(const ShellWindow&) = delete;
  ShellWindow& operator=(const ShellWindow&) = delete;
  ~ShellWindow();

  // Creates the window and starts loading the page. Call once, after GTK is initialised and
  // the object is owned by a shared_ptr.
  void create_window();
  // Runs the GTK main loop until the window is destroyed.
  void run();
  // Asks the window to close, as its close button does.
  void close();
  // Destroys the window, which ends run(); SIGTERM, SIGINT and SIGHUP do this.
  void close_now();
  // Sends one event to the listeners of the page's current document, if the window still
  // shows a document of the page's own origin. `token` is held until every listener's script
  // has run.
  void deliver(const std::string& event, const nlohmann::ordered_json& payload, std::shared_ptr<void> token = {});

  // The window behind a callback's user data; nullptr once it is gone.
  static ShellWindow* from(gpointer data);
  const std::string& page_url() const { return context_.page_url; }

 private:
  bool own_top_document() const;
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);

  AppContext context_;
  std::shared_ptr<AppState> state_;
  CommandHandler handler_;
  boost::asio::any_io_executor executor_;
  ListenerRegistry listeners_;
  // Made by create_window, once the application handle exists; uses listeners_.
  std::optional<CommandBridge> bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  GRef<JSCContext> jsc_;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitUserContentManager> content_;
  bool running_ = false;
};

}  // namespace varnolt::webview
