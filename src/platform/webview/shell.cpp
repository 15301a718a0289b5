#include "platform/webview/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_args.h"
#include "core/page_permissions.h"

namespace varnolt::webview {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kHandlerName = "varnolt";
constexpr std::string_view kListen = "plugin:event|listen";
constexpr std::string_view kUnlisten = "plugin:event|unlisten";

// Owns one GObject reference.
template <class T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  GRef(GRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GRef& operator=(GRef&& other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GRef() {
    if (object_) g_object_unref(object_);
  }
  T* get() const { return object_; }

 private:
  T* object_ = nullptr;
};

// JSON text of a value for the page; bytes that are not UTF-8 become U+FFFD instead of failing.
template <class Json>
std::string to_json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Runs fn on the GTK main thread, always later (never inside the caller). Safe from any thread.
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (...) {
          // A failed delivery is ignored.
        }
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// The answer channel of one page call. resolve and reject may come from any thread; the
// first one wins and is sent on the main thread. Dropped unanswered, it rejects the call.
// The webview's reply object is released on the main thread.
class PendingReply : public std::enable_shared_from_this<PendingReply> {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* jsc)
      : reply_(webkit_script_message_reply_ref(reply)), jsc_(JSC_CONTEXT(g_object_ref(jsc))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    std::string unanswered = answered_ ? std::string() : json("command " + command_ + " gave no answer").dump();
    auto finish = [reply = reply_, jsc = jsc_, unanswered = std::move(unanswered)] {
      if (!unanswered.empty()) webkit_script_message_reply_return_error_message(reply, unanswered.c_str());
      webkit_script_message_reply_unref(reply);
      g_object_unref(jsc);
    };
    if (on_main_thread()) {
      finish();
    } else {
      post_to_main(std::move(finish));
    }
  }

  void set_command(std::string command) { command_ = std::move(command); }
  // The answer travels as JSON text, made on the calling thread; the page's transport parses
  // it, so objects keep their member order (the webview's own value passing does not).
  void resolve(const ordered_json& value) { answer(true, to_json_text(value)); }
  // Rejects with the value itself: the page's promise rejects with that JSON value.
  void reject(const json& value) { answer(false, to_json_text(value)); }

 private:
  void answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return;
    post_to_main([self = shared_from_this(), ok, text = std::move(text)] {
      if (ok) {
        GRef<JSCValue> result(jsc_value_new_string(self->jsc_, text.c_str()));
        webkit_script_message_reply_return_value(self->reply_, result.get());
      } else {
        webkit_script_message_reply_return_error_message(self->reply_, text.c_str());
      }
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* jsc_;
  std::string command_;
  std::atomic<bool> answered_ = false;
};

// The token that the top document's transport adds to each call; documents in frames run
// in windows of their own and never see it.
std::string make_token() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

// The top document's transport: adds the token to each call, and turns the JSON text of an
// answer or a rejection back into its value.
std::string bridge_script(const std::string& token) {
  return R"JS((() => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.)JS" +
         std::string(kHandlerName) + R"JS(;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const token = )JS" +
         json(token).dump() + R"JS(;
  const parse = (text) => {
    try {
      return JSON.parse(text);
    } catch (_) {
      return text;
    }
  };
  const postMessage = (message) =>
    post({token, message}).then(parse, (e) => {
      throw e instanceof Error ? parse(e.message) : e;
    });
  Object.defineProperty(handler, "postMessage", {value: postMessage});
})();
)JS";
}

std::uint32_t arg_u32(const json& args, std::string_view command, std::string_view key) {
  auto fail = [&](const std::string& why) {
    throw InvalidArgs("invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + why);
  };
  auto it = args.find(key);
  if (it == args.end()) fail("command " + std::string(command) + " missing required key " + std::string(key));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX)
    fail("invalid type: " + std::string(it->type_name()) + ", expected u32");
  return it->get<std::uint32_t>();
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

struct Listener {
  std::uint32_t id;
  std::string event;
  std::uint32_t handler;
};

class ShellCore;

// The back end's handle: emit posts to the main thread, runtime is the session runtime.
class ShellHandle : public AppHandle {
 public:
  ShellHandle(std::weak_ptr<ShellCore> core, boost::asio::any_io_executor executor)
      : core_(std::move(core)), executor_(std::move(executor)) {}
  void emit(std::string_view event, const json& payload) override { emit_ordered(event, ordered_json(payload)); }
  void emit_ordered(std::string_view event, const ordered_json& payload) override;
  boost::asio::any_io_executor runtime() override { return executor_; }

 private:
  std::weak_ptr<ShellCore> core_;
  boost::asio::any_io_executor executor_;
};

template <class Fn>
gpointer weak_box(const std::shared_ptr<Fn>& core) {
  return new std::weak_ptr<Fn>(core);
}
template <class Fn>
void free_weak_box(gpointer data, GClosure* = nullptr) {
  delete static_cast<std::weak_ptr<Fn>*>(data);
}

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(AppContext context, std::shared_ptr<AppState> state, CommandHandler handler,
            boost::asio::any_io_executor executor)
      : context_(std::move(context)),
        state_(std::move(state)),
        handler_(std::move(handler)),
        executor_(std::move(executor)),
        token_(make_token()) {}

  ~ShellCore() {
    if (window_) gtk_widget_destroy(window_);
  }

  void create_window();
  void run() {
    if (!window_) return;
    running_ = true;
    gtk_main();
    running_ = false;
  }
  void close() {
    if (window_) gtk_window_close(GTK_WINDOW(window_));
  }
  void deliver(const std::string& event, const ordered_json& payload);

 private:
  static ShellCore* from(gpointer data) {
    auto core = static_cast<std::weak_ptr<ShellCore>*>(data)->lock();
    return core.get();  // the Application keeps the core alive while GTK calls back
  }
  bool own_top_document() const {
    const char* uri = webview_ ? webkit_web_view_get_uri(webview_) : nullptr;
    return uri && same_origin(uri, context_.page_url);
  }
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void shell_command(const std::string& key, const json& args, const std::shared_ptr<PendingReply>& pending);
  void serve(WebKitURISchemeRequest* request);

  AppContext context_;
  std::shared_ptr<AppState> state_;
  CommandHandler handler_;
  boost::asio::any_io_executor executor_;
  std::string token_;
  std::shared_ptr<AppHandle> handle_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  GRef<JSCContext> jsc_;
  GRef<WebKitWebContext> web_context_;
  GRef<WebKitUserContentManager> content_;
  std::vector<Listener> listeners_;
  std::uint32_t next_event_id_ = 1;
  bool running_ = false;
};

void ShellHandle::emit_ordered(std::string_view event, const ordered_json& payload) {
  post_to_main([core = core_, event = std::string(event), payload] {
    if (auto c = core.lock()) c->deliver(event, payload);
  });
}

void ShellCore::create_window() {
  handle_ = std::make_shared<ShellHandle>(weak_from_this(), executor_);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, context_.window.title.c_str());
  gtk_window_set_default_size(window, context_.window.width, context_.window.height);
  GdkGeometry geometry{};
  geometry.min_width = context_.window.min_width;
  geometry.min_height = context_.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window, context_.window.resizable);
  gtk_window_set_decorated(window, context_.window.decorations);
  if (!context_.icon_png.empty()) {
    GRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    bool read = gdk_pixbuf_loader_write(loader.get(), context_.icon_png.data(), context_.icon_png.size(), nullptr);
    read = gdk_pixbuf_loader_close(loader.get(), nullptr) && read;
    if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) gtk_window_set_icon(window, icon);
  }
  g_signal_connect_data(
      window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        if (ShellCore* core = from(data)) {
          core->window_ = nullptr;
          core->webview_ = nullptr;
          core->listeners_.clear();
          if (core->running_) gtk_main_quit();
        }
      }),
      weak_box(shared_from_this()), &free_weak_box<ShellCore>, GConnectFlags(0));

  web_context_ = GRef<WebKitWebContext>(webkit_web_context_new());
  WebKitWebContext* web_context = web_context_.get();
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kPageScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        if (ShellCore* core = from(data)) {
          core->serve(request);
        } else {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is gone");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        }
      },
      weak_box(shared_from_this()), [](gpointer data) { free_weak_box<ShellCore>(data); });
  // A secure context: the page's H.264 decoder (WebCodecs) exists only there.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());

  content_ = GRef<WebKitUserContentManager>(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_.get();
  g_signal_connect_data(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) -> gboolean {
                          if (ShellCore* core = from(data)) {
                            core->on_message(value, reply);
                            return TRUE;
                          }
                          return FALSE;
                        }),
                        weak_box(shared_from_this()), &free_weak_box<ShellCore>, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new(bridge_script(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);

  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                          "user-content-manager", content, nullptr));
  g_signal_connect_data(
      webview_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // A new document: the listeners of the old one are gone with its script.
        if (event == WEBKIT_LOAD_COMMITTED)
          if (ShellCore* core = from(data)) core->listeners_.clear();
      }),
      weak_box(shared_from_this()), &free_weak_box<ShellCore>, GConnectFlags(0));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  webkit_web_view_load_uri(webview_, context_.page_url.c_str());
  gtk_widget_show_all(window_);
  // Only after the web context exists: a JavaScriptCore context made first leaves WebKit's
  // main run loop off the default main context, and the page never loads.
  jsc_ = GRef<JSCContext>(jsc_context_new());
}

void ShellCore::serve(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = context_.files.serve(path ? path : "");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page file is missing");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(served->bytes.data(), served->bytes.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), served->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response.get(), served->mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void ShellCore::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_.get());
  char* raw = jsc_value_to_json(value, 0);
  json envelope = json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);

  bool from_top_document = envelope.is_object() && envelope.value("token", json()) == json(token_);
  if (!from_top_document || !own_top_document()) {
    pending->reject("commands may be called only by the program's own page");
    return;
  }
  const json& message = envelope.value("message", json());
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    pending->reject("a command call is an object {cmd, args} with the command's name in cmd");
    return;
  }
  std::string command = message["cmd"].get<std::string>();
  pending->set_command(command);
  json args = message.value("args", json::object());
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    pending->reject("invalid args for command `" + command + "`: expected an object");
    return;
  }

  if (is_shell_command(command)) {
    shell_command(command, args, pending);
    return;
  }
  Invocation invocation{
      .command = command,
      .args = std::move(args),
      .resolve = [pending](const ordered_json& v) { pending->resolve(v); },
      .reject = [pending](const json& v) { pending->reject(v); },
      .app = handle_,
      .state = state_,
  };
  try {
    if (!handler_ || !handler_(std::move(invocation))) pending->reject("command " + command + " not found");
  } catch (const std::exception& e) {
    pending->reject(std::string(e.what()));
  }
}

void ShellCore::shell_command(const std::string& key, const json& args, const std::shared_ptr<PendingReply>& pending) {
  if (!context_.permissions.allows(key)) {
    pending->reject(context_.permissions.refusal_text(key));
    return;
  }
  try {
    if (key == kListen) {
      std::string event = arg_string(args, "listen", "event");
      if (!valid_event_name(event))
        throw InvalidArgs("invalid args `event` for command `listen`: event names may hold only alphanumeric "
                          "characters, `-`, `/`, `:` and `_`");
      auto target = args.find("target");
      if (target == args.end() || !target->is_object() || !target->contains("kind") || !(*target)["kind"].is_string())
        throw InvalidArgs("invalid args `target` for command `listen`: expected an object with a text `kind`");
      std::uint32_t handler = arg_u32(args, "listen", "handler");
      std::uint32_t id = next_event_id_++;
      listeners_.push_back({id, std::move(event), handler});
      pending->resolve(id);
    } else if (key == kUnlisten) {
      std::string event = arg_string(args, "unlisten", "event");
      std::uint32_t id = arg_u32(args, "unlisten", "eventId");
      std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
      pending->resolve(nullptr);
    } else {
      pending->reject(context_.permissions.refusal_text(key));
    }
  } catch (const InvalidArgs& e) {
    pending->reject(std::string(e.what()));
  }
}

void ShellCore::deliver(const std::string& event, const ordered_json& payload) {
  if (!webview_ || !own_top_document()) return;
  for (const Listener& listener : listeners_) {
    if (listener.event != event) continue;
    ordered_json detail = {{"event", event}, {"id", listener.id}, {"payload", payload}};
    std::string script =
        "window.__varnoltEvent(" + json(listener.handler).dump() + ", " + to_json_text(detail) + ");";
    webkit_web_view_evaluate_javascript(webview_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
}

class ShellApplication : public Application {
 public:
  explicit ShellApplication(std::shared_ptr<ShellCore> core) : core_(std::move(core)) {}
  void run() override { core_->run(); }
  void close() override {
    post_to_main([core = std::weak_ptr<ShellCore>(core_)] {
      if (auto c = core.lock()) c->close();
    });
  }

 private:
  std::shared_ptr<ShellCore> core_;
};

}  // namespace

Builder& Builder::manage(std::shared_ptr<AppState> state) {
  state_ = std::move(state);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

Builder& Builder::runtime(boost::asio::any_io_executor executor) {
  executor_ = std::move(executor);
  return *this;
}

std::unique_ptr<Application> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    throw ShellError(std::string("failed to initialise GTK: cannot open display ") +
                     (display && *display ? json(display).dump() : std::string("(DISPLAY is not set)")));
  }
  auto core = std::make_shared<ShellCore>(std::move(context), state_, handler_, executor_);
  core->create_window();
  return std::make_unique<ShellApplication>(std::move(core));
}

}  // namespace varnolt::webview
