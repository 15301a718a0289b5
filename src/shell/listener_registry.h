#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnolt::webview {

// Whether a text may name an event: one or more bytes, each alphanumeric (std::isalnum) or
// one of `-`, `/`, `:` and `_`.
bool valid_event_name(std::string_view name);

// The page's event listeners of the current document, as "plugin:event|listen" and
// "plugin:event|unlisten" leave them. Not thread-safe: the shell uses it on the GTK main
// thread only.
class ListenerRegistry {
 public:
  // Registers a listener from the call's arguments {event, target: {kind}, handler} and
  // returns its event id; ids count up from 1 for the life of the registry. Throws
  // InvalidArgs with the shell's text when an argument is missing or wrong.
  std::uint32_t listen(const nlohmann::json& args);
  // Removes the listener of {event, eventId}; one that is not there is no error. Throws
  // InvalidArgs when an argument is missing or wrong.
  void unlisten(const nlohmann::json& args);
  // Drops every listener: the page's document is gone (a new one loaded, or the window closed).
  void clear();

  // The scripts that deliver one event, one per listener of that event in the order they
  // were registered: window.__varnoltEvent(handler, {event, id, payload}).
  std::vector<std::string> scripts_for(std::string_view event, const nlohmann::ordered_json& payload) const;

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    std::uint32_t handler;
  };

  std::vector<Listener> listeners_;
  std::uint32_t next_event_id_ = 1;
};

}  // namespace varnolt::webview
