#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>

namespace varnolt {

// A Display connection of our own, used from one thread only. X protocol errors on it are
// swallowed (callers see the failing call's result) and losing the server marks it broken
// instead of ending the process; other displays keep the handlers they had.
class X11Connection {
 public:
  // $DISPLAY; nullptr when it cannot be opened.
  static std::unique_ptr<X11Connection> open();
  ~X11Connection();
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  Display* display() const { return display_; }
  // The server went away or the connection broke; every later request fails.
  bool broken() const { return broken_.load(); }
  // Waits for every request sent so far; false when one of them failed or the connection broke.
  bool sync_ok();
  // The same without the round trip, right after a request that waited for its reply: the
  // server answers in order, so the errors of every request before it have come in already.
  bool answered_ok();

 private:
  explicit X11Connection(Display* display);
  Display* display_;
  std::atomic<bool> broken_{false};  // written by the exit handler; the object never moves
};

}  // namespace varnolt
