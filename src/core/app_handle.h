#pragma once

#include <concepts>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

namespace varnolt {

// The shell's application handle as the back end sees it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with its payload to the page. Safe from any thread; the page sees it
  // on the GUI thread, in the order sent, except that where only the newest of a kind matters
  // (the status line, a request waiting for the user) a newer event may replace an older one
  // that the page has not seen yet. Failures are ignored.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // The same for a record whose members keep their order (WelcomePayload). The fallback sorts
  // the members; a shell that can keep the order overrides it.
  virtual void emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(event, nlohmann::json(payload));
  }
  // The same for an event whose sender keeps count of what the page has yet to handle:
  // `handled` is called once, on any thread, when the page has run the event's listeners or the
  // event was dropped on the way. The fallback calls it right after emit.
  virtual void emit_counted(std::string_view event, const nlohmann::json& payload, std::function<void()> handled) {
    try {
      emit(event, payload);
    } catch (...) {
      handled();
      throw;
    }
    handled();
  }
  // The multi-threaded asynchronous runtime that runs the session tasks.
  virtual boost::asio::any_io_executor runtime() = 0;
};

// Emits an event; whatever the emission throws is dropped (a failed emission never stops the
// caller). The ordered form keeps the members' order.
inline void emit_quietly(AppHandle& app, std::string_view event, const nlohmann::json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
  }
}
template <std::same_as<nlohmann::ordered_json> Ordered>
void emit_quietly(AppHandle& app, std::string_view event, const Ordered& payload) {
  try {
    app.emit_ordered(event, payload);
  } catch (...) {
  }
}

}  // namespace varnolt
