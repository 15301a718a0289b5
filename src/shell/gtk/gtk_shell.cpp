/*
 * Builds the GTK application. The Builder's setters only store the state, command handler and
 * executor, so they must come before build. build initialises GTK, makes the ShellWindow, creates
 * its window and wraps it in a ShellApplication that runs and closes it.
 */
#include "shell/gtk/gtk_shell.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/gtk/main_thread.h"
#include "shell/gtk/shell_window.h"

namespace varnolt::webview {
namespace {

class ShellApplication : public Application {
 public:
  explicit ShellApplication(std::shared_ptr<ShellWindow> window) : window_(std::move(window)) {}
  void run() override { window_->run(); }
  void close() override {
    // close may come from any thread, so it is posted to the main thread; the weak reference makes
    // it do nothing once the window is gone.
    post_to_main([window = std::weak_ptr<ShellWindow>(window_)] {
      if (auto w = window.lock()) w->close();
    });
  }

 private:
  std::shared_ptr<ShellWindow> window_;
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
    // A set DISPLAY is quoted as a JSON string in the message.
    throw ShellError(std::string("failed to initialise GTK: cannot open display ") +
                     (display && *display ? nlohmann::json(display).dump() : std::string("(DISPLAY is not set)")));
  }
  auto window = std::make_shared<ShellWindow>(std::move(context), state_, handler_, executor_);
  window->create_window();
  return std::make_unique<ShellApplication>(std::move(window));
}

}  // namespace varnolt::webview
