#include "shell/gtk/shell_window.h"

#include <glib-unix.h>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/stage_trace.h"
#include "shell/bridge_script.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/page_scheme.h"
#include "shell/gtk/pending_reply.h"
#include "shell/page_mailbox.h"
#include "shell/web_engine_folders.h"
#include "shell/window_size.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Releases what an event holds, and counts the event handled in its mailbox, once the page has
// run its listeners (or the event went nowhere); starts the next drain when one is due.
class Delivery {
 public:
  Delivery(std::shared_ptr<PageMailbox> mailbox, std::weak_ptr<ShellWindow> window, std::shared_ptr<void> held)
      : mailbox_(std::move(mailbox)), window_(std::move(window)), held_(std::move(held)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery();

 private:
  std::shared_ptr<PageMailbox> mailbox_;
  std::weak_ptr<ShellWindow> window_;
  std::shared_ptr<void> held_;
};

// On the main thread: hands the page what may go now. Events for a window that is gone are
// dropped.
void drain(const std::shared_ptr<PageMailbox>& mailbox, const std::weak_ptr<ShellWindow>& window) {
  while (std::optional<PageEvent> event = mailbox->take()) {
    auto delivery = std::make_shared<Delivery>(mailbox, window, std::move(event->held));
    if (auto w = window.lock()) w->deliver(event->name, event->payload, std::move(delivery));
  }
}

void post_drain(std::shared_ptr<PageMailbox> mailbox, std::weak_ptr<ShellWindow> window) {
  post_to_main([mailbox = std::move(mailbox), window = std::move(window)] { drain(mailbox, window); });
}

Delivery::~Delivery() {
  try {
    held_.reset();
    if (mailbox_->handled()) post_drain(mailbox_, window_);
  } catch (...) {
  }
}

// The back end's handle: events wait in the mailbox until the page can take them, so that what
// arrives from outside never queues without bound in front of the user's own controls (the
// answers of their commands take the main loop's queue besides them); runtime is the session
// runtime.
class ShellHandle : public AppHandle {
 public:
  ShellHandle(std::weak_ptr<ShellWindow> window, boost::asio::any_io_executor executor)
      : window_(std::move(window)), executor_(std::move(executor)) {}
  void emit(std::string_view event, const json& payload) override { emit_ordered(event, ordered_json(payload)); }
  void emit_ordered(std::string_view event, const ordered_json& payload) override {
    put({std::string(event), payload, {}});
  }
  void emit_counted(std::string_view event, const json& payload, std::function<void()> handled) override {
    // Released when the last script of the event has run, or when the event goes nowhere.
    put({std::string(event), ordered_json(payload), std::make_shared<HandledToken>(std::move(handled))});
  }
  boost::asio::any_io_executor runtime() override { return executor_; }

 private:
  struct HandledToken {
    std::function<void()> handled;
    explicit HandledToken(std::function<void()> f) : handled(std::move(f)) {}
    HandledToken(const HandledToken&) = delete;
    HandledToken& operator=(const HandledToken&) = delete;
    ~HandledToken() {
      try {
        if (handled) handled();
      } catch (...) {
      }
    }
  };

  void put(PageEvent event) {
    if (mailbox_->put(std::move(event))) post_drain(mailbox_, window_);
  }

  std::weak_ptr<ShellWindow> window_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<PageMailbox> mailbox_ = std::make_shared<PageMailbox>();
};

// The user data of a GTK or WebKit callback: a weak reference, freed with the callback.
gpointer weak_box(const std::shared_ptr<ShellWindow>& window) { return new std::weak_ptr<ShellWindow>(window); }
void free_weak_box(gpointer data, GClosure* = nullptr) { delete static_cast<std::weak_ptr<ShellWindow>*>(data); }

// Whether a navigation may go ahead: only a first load or a link within the page's own origin;
// reloads, history steps and form posts never. about:blank and about:srcdoc (a frame's own
// content, loading nothing) are let through for the page's frames.
bool navigation_allowed(WebKitNavigationAction* action, const std::string& page_url) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri) return false;
  const std::string_view address(uri);
  if (address == "about:blank" || address == "about:srcdoc") return true;
  if (!same_origin(address, page_url)) return false;
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  return type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED || type == WEBKIT_NAVIGATION_TYPE_OTHER;
}

// Keeps the page in the view: no navigation away from its origin, no new windows, no reload
// (WebKitGTK binds no reload key; a reload by any other way is a navigation refused here), no
// context menu (its Back, Forward, Stop and Reload) and no drops (a dropped file or link would
// load in its place).
void keep_page(WebKitWebView* view, const std::shared_ptr<ShellWindow>& window) {
  g_signal_connect_data(view, "decide-policy",
                        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer data) -> gboolean {
                          ShellWindow* self = ShellWindow::from(data);
                          if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self) {
                            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                            if (navigation_allowed(action, self->page_url())) {
                              webkit_policy_decision_use(decision);
                              return TRUE;
                            }
                          }
                          if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                          webkit_policy_decision_ignore(decision);
                          return TRUE;
                        }),
                        weak_box(window), &free_weak_box, GConnectFlags(0));
  g_signal_connect(view, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

// A request to end the process (a logout's SIGHUP and SIGTERM, Ctrl+C's SIGINT) closes the window
// as its close button does, so that the program ends the same way. GLib's handler only wakes the
// main loop; the work is done there.
void close_on_end_signals(const std::shared_ptr<ShellWindow>& window) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add_full(
        G_PRIORITY_HIGH, signal,
        [](gpointer data) -> gboolean {
          if (ShellWindow* self = ShellWindow::from(data)) self->close_now();
          return G_SOURCE_CONTINUE;
        },
        weak_box(window), [](gpointer data) { free_weak_box(data); });
  }
}

// The work area of the monitor that the window opens on (the primary one, else the first);
// empty when the display names none.
GdkRectangle work_area() {
  GdkRectangle area{};
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return area;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

ShellWindow::ShellWindow(AppContext context, std::shared_ptr<AppState> state, CommandHandler handler,
                         boost::asio::any_io_executor executor)
    : context_(std::move(context)),
      state_(std::move(state)),
      handler_(std::move(handler)),
      executor_(std::move(executor)) {}

ShellWindow::~ShellWindow() {
  if (window_) gtk_widget_destroy(window_);
}

ShellWindow* ShellWindow::from(gpointer data) {
  auto window = static_cast<std::weak_ptr<ShellWindow>*>(data)->lock();
  return window.get();  // the Application keeps the window alive while GTK calls back
}

bool ShellWindow::own_top_document() const {
  const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
  return uri && same_origin(uri, context_.page_url);
}

void ShellWindow::run() {
  if (!window_) return;
  running_ = true;
  gtk_main();
  running_ = false;
}

void ShellWindow::close() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void ShellWindow::close_now() {
  if (window_) gtk_widget_destroy(window_);
}

void ShellWindow::create_window() {
  bridge_.emplace(make_bridge_token(), context_.permissions, listeners_, handler_,
                  std::make_shared<ShellHandle>(weak_from_this(), executor_), state_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, context_.window.title.c_str());
  const GdkRectangle area = work_area();
  const WindowSizes size = fit_to_work_area(context_.window, area.width, area.height);
  gtk_window_set_default_size(window, size.width, size.height);
  GdkGeometry geometry{};
  geometry.min_width = size.min_width;
  geometry.min_height = size.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, context_.window.resizable);
  gtk_window_set_decorated(window, context_.window.decorations);
  if (!context_.icon_png.empty()) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool read = gdk_pixbuf_loader_write(loader.get(), context_.icon_png.data(), context_.icon_png.size(), nullptr);
    read = gdk_pixbuf_loader_close(loader.get(), nullptr) && read;
    if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr)
      gtk_window_set_icon(window, icon);
  }
  g_signal_connect_data(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          if (ShellWindow* self = from(data)) {
                            self->window_ = nullptr;
                            self->webview_ = nullptr;
                            self->listeners_.clear();
                            if (self->running_) gtk_main_quit();
                          }
                        }),
                        weak_box(shared_from_this()), &free_weak_box, GConnectFlags(0));

  // The engine's own folders, private to the user; without them it writes nothing to disk.
  const auto folders = web_engine_folders();
  GRef<WebKitWebsiteDataManager> data_manager(
      folders ? webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                                folders->cache.c_str(), nullptr)
              : webkit_website_data_manager_new_ephemeral());
  web_context_ = GRef<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(data_manager.get()));
  WebKitWebContext* web_context = web_context_.get();
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(
      web_context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        if (ShellWindow* self = from(data)) {
          serve_page_file(request, self->context_.files);
        } else {
          fail_page_request(request, G_IO_ERROR_CLOSED, "the window is gone");
        }
      },
      weak_box(shared_from_this()), [](gpointer data) { free_weak_box(data); });
  // A secure context: the page's H.264 decoder (WebCodecs) exists only there.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  const std::string handler_name(kScriptHandlerName);
  content_ = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_.get();
  g_signal_connect_data(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) -> gboolean {
                          if (ShellWindow* self = from(data)) {
                            self->on_message(value, reply);
                            return TRUE;
                          }
                          return FALSE;
                        }),
                        weak_box(shared_from_this()), &free_weak_box, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(), nullptr);
  // The script itself checks the document's origin when it starts: the web view's address
  // already names the next document while a load is under way.
  GOwned<WebKitUserScript, webkit_user_script_unref> bridge(webkit_user_script_new(
      bridge_script(bridge_->token(), context_.page_url).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content, bridge.get());

  webview_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_signal_connect_data(webview_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                          // A new document: the listeners of the old one are gone with its script.
                          if (event == WEBKIT_LOAD_COMMITTED)
                            if (ShellWindow* self = from(data)) self->listeners_.clear();
                        }),
                        weak_box(shared_from_this()), &free_weak_box, GConnectFlags(0));
  // Drawn without the compositor, a picture reaches the screen in about half the time: the
  // composited path adds a pass through the window's main loop and a GL pass in software.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview_),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Measuring only: the page's own stage marks are console lines that the web engine writes out.
  if (stage_trace_on())
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(webview_), TRUE);
  keep_page(webview_, shared_from_this());
  close_on_end_signals(shared_from_this());
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  webkit_web_view_load_uri(webview_, context_.page_url.c_str());
  gtk_widget_show_all(window_);
  // Only after the web context exists: a JavaScriptCore context made first leaves WebKit's
  // main run loop off the default main context, and the page never loads.
  jsc_ = GRef<JSCContext>(jsc_context_new());
}

void ShellWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  stage_mark("bridge");
  auto pending = std::make_shared<PendingReply>(reply, jsc_.get());
  GOwned<char, g_free> envelope(jsc_value_to_json(value, 0));
  bridge_->receive(envelope ? envelope.get() : "", own_top_document(), pending);
}

void ShellWindow::deliver(const std::string& event, const ordered_json& payload, std::shared_ptr<void> token) {
  if (!webview_ || !own_top_document()) return;
  const auto trace = stage_trace_on() && payload.is_object() ? payload.find("trace") : payload.end();
  const std::uint64_t seq = trace != payload.end() && trace->is_number_unsigned() ? trace->get<std::uint64_t>() : 0;
  if (seq != 0) stage_mark("delivering", 0, seq);
  for (const std::string& script : listeners_.scripts_for(event, payload)) {
    // Each evaluation holds the token until WebKit reports it finished (or failed).
    GAsyncReadyCallback done = nullptr;
    gpointer held = nullptr;
    if (token) {
      held = new std::shared_ptr<void>(token);
      done = [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        if (error) g_error_free(error);
        delete static_cast<std::shared_ptr<void>*>(data);
      };
    }
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, done, held);
  }
  if (seq != 0) stage_mark("delivered", 0, seq);
}

}  // namespace varnolt::webview
