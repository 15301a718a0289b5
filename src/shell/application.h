#pragma once

#include <functional>
#include <stdexcept>

#include "core/invocation.h"

namespace varnolt::webview {

// The command handler: takes a call of the program's own commands, on the GTK main thread;
// false means "no such command" and the shell rejects the call with its command-not-found text.
using CommandHandler = std::function<bool(Invocation)>;

// A failure to start the shell; what() is the shell's description of it.
class ShellError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running window, as the composition root sees it.
class Application {
 public:
  virtual ~Application() = default;
  // Runs the window event loop on the calling thread until the window is closed. SIGTERM,
  // SIGINT and SIGHUP close the window too, from the event loop.
  virtual void run() = 0;
  // Closes the window, which ends run(). Safe from any thread.
  virtual void close() = 0;
};

}  // namespace varnolt::webview
