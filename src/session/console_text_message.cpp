/*
 * Handles one text message from the relay. It parses the text with a depth limit, reads its type,
 * and turns the known types into events for the page. session_ready and session_ended also keep
 * the active session id in step. A text that is unparseable, not an object, untyped or of an
 * unknown type is ignored without any event.
 */
#include "session/console_text_message.h"

#include <nlohmann/json.hpp>

namespace varnolt {
namespace {

using nlohmann::json;

// Deeper nesting than any relay message has; a deeper text is dropped like one that does not
// parse, so copying its values into an event cannot exhaust the stack.
constexpr int kMaxDepth = 64;

json parse_or_null(std::string_view text) {
  bool too_deep = false;
  json parsed = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
      },
      false);
  if (too_deep || parsed.is_discarded()) return nullptr;
  return parsed;
}

// The member's value whatever its JSON type; null when absent.
json member(const json& message, const char* key) {
  auto it = message.find(key);
  return it == message.end() ? json(nullptr) : *it;
}

const std::string* text_member(const json& message, const char* key) {
  auto it = message.find(key);
  // A member that is present but not a string counts as absent.
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string failure_text(const json& message) {
  // When both reason and message are strings, reason wins.
  if (const std::string* reason = text_member(message, "reason")) return *reason;
  if (const std::string* text = text_member(message, "message")) return *text;
  return "Falha na sessão";
}

}  // namespace

void handle_console_text(std::string_view text, Cell<std::optional<std::string>>& active_session,
                         const ConsoleEvents& events) {
  const json message = parse_or_null(text);
  if (!message.is_object()) return;
  const std::string* type = text_member(message, "type");
  if (!type) return;

  if (*type == "session_ready") {
    const std::string* id = text_member(message, "session_id");
    // A session_ready without a string session_id clears the active session rather than keeping
    // the old one.
    active_session.set(id ? std::optional<std::string>(*id) : std::nullopt);
    events.emit("console://ready", {{"sessionId", member(message, "session_id")},
                                    {"hostname", member(message, "hostname")},
                                    {"varnoltId", member(message, "varnolt_id")}});
  } else if (*type == "session_ended") {
    active_session.set(std::nullopt);
    const std::string* reason = text_member(message, "reason");
    events.emit("session://ended", reason ? *reason : std::string("Sessão encerrada."));
  } else if (*type == "session_denied" || *type == "error") {
    events.emit("console://error", failure_text(message));
  } else if (*type == "frame") {
    events.emit("console://frame", {{"width", member(message, "width")},
                                    {"height", member(message, "height")},
                                    {"jpegB64", member(message, "jpeg_b64")}});
  } else if (*type == "keepalive") {
    events.emit("console://keepalive", nullptr);
  }
}

}  // namespace varnolt
