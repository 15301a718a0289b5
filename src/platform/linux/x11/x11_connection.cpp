#include "platform/linux/x11/x11_connection.h"

#include <map>
#include <mutex>

namespace varnolt {

namespace {

struct Entry {
  int owners = 0;       // a closed display's address can be reused by one opened on another thread
  bool failed = false;  // a request failed since the last check
};

struct Registry {
  std::mutex mutex;
  std::map<Display*, Entry> errors;  // our displays
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io = nullptr;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: handlers may run during exit
  return *r;
}

int on_error(Display* display, XErrorEvent* event) {
  Registry& r = registry();
  XErrorHandler previous;
  {
    std::lock_guard lock(r.mutex);
    auto it = r.errors.find(display);
    if (it != r.errors.end()) {
      it->second.failed = true;
      return 0;
    }
    previous = r.previous_error;
  }
  return previous ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  Registry& r = registry();
  XIOErrorHandler previous;
  {
    std::lock_guard lock(r.mutex);
    if (r.errors.count(display)) return 0;  // the exit handler below marks the connection broken
    previous = r.previous_io;
  }
  return previous ? previous(display) : 0;
}

void on_io_exit(Display*, void* data) {
  // Returning instead of exiting leaves the connection unusable; its owner closes it.
  static_cast<std::atomic<bool>*>(data)->store(true);
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.previous_error = XSetErrorHandler(on_error);
    r.previous_io = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open() {
  install_handlers_once();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::unique_ptr<X11Connection>(new X11Connection(display));
}

X11Connection::X11Connection(Display* display) : display_(display) {
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    ++r.errors[display_].owners;
  }
  XSetIOErrorExitHandler(display_, on_io_exit, &broken_);
}

X11Connection::~X11Connection() {
  XCloseDisplay(display_);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (--r.errors[display_].owners == 0) r.errors.erase(display_);
}

bool X11Connection::sync_ok() {
  if (broken()) return false;
  XSync(display_, False);
  return answered_ok();
}

bool X11Connection::answered_ok() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  bool& failed = r.errors[display_].failed;
  const bool ok = !failed && !broken();
  failed = false;
  return ok;
}

}  // namespace varnolt
