/*
 * Builds the agent's and console's outgoing relay messages and reads incoming ones into typed
 * structs. Each builder assembles a JSON object and passes it to compact. Each reader goes through
 * typed_message: parse_relay_json screens and parses the text without throwing, and the result
 * must be an object with a text `type`. parse_agent_message and parse_console_message then
 * dispatch on that type and fill each struct, falling back to defaults for members that are absent
 * or of another JSON type. Any failure yields nullopt rather than an exception.
 */
#include "session/relay/relay_protocol.h"

#include <cmath>

namespace varnolt {
namespace {

using nlohmann::json;

// Deepest array/object nesting outside string literals. Stops counting once past the limit.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string: in the text
        // "a\"[" the bracket stays inside the literal and is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns as soon as one opening bracket goes past the limit: with a limit of 64, the 65th
      // unclosed bracket ends the scan without reading the rest.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      // Depth may go below zero on stray closers; such text is left for the JSON parser to reject.
      --depth;
    }
  }
  return true;
}

// Compact, members in byte order; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string compact(const json& object) { return object.dump(-1, ' ', false, json::error_handler_t::replace); }

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

json optional_number(const std::optional<double>& value) {
  // NaN and infinities go out as null, since JSON has no literal for them.
  return value && std::isfinite(*value) ? json(*value) : json(nullptr);
}

const std::string* text_member(const json& message, const char* key) {
  auto it = message.find(key);
  // Points into `message` instead of copying. A missing key and a non-string value both give
  // nullptr, so callers treat them alike.
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string text_or(const json& message, const char* key, std::string fallback) {
  const std::string* value = text_member(message, key);
  return value ? *value : std::move(fallback);
}

std::optional<std::string> optional_text_member(const json& message, const char* key) {
  const std::string* value = text_member(message, key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

SessionEnded session_ended(const json& message) {
  return SessionEnded{text_or(message, "reason", kDefaultEndedReason), optional_text_member(message, "session_id")};
}

json member_or_null(const json& message, const char* key) {
  auto it = message.find(key);
  // Copies the member whatever its JSON type, so numbers, arrays or objects are kept as they came.
  return it == message.end() ? json(nullptr) : *it;
}

std::string failure_reason(const json& message) {
  // A text `reason` wins even when empty; only its absence or another type falls through to
  // `message`.
  if (const std::string* reason = text_member(message, "reason")) return *reason;
  return text_or(message, "message", kDefaultFailureReason);
}

// The parsed object and its text `type`, or nullopt when the message has neither.
struct Typed {
  json message;
  std::string type;
};
std::optional<Typed> typed_message(std::string_view text) {
  json message = parse_relay_json(text);
  if (!message.is_object()) return std::nullopt;
  const std::string* type = text_member(message, "type");
  if (!type) return std::nullopt;
  // Copied before `message` is moved into the result, because `type` points into that object.
  std::string name = *type;
  return Typed{std::move(message), std::move(name)};
}

}  // namespace

json parse_relay_json(std::string_view text) {
  // The JSON reader stops at a NUL byte; text with one does not parse as a whole.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  if (!nesting_within(text, kMaxRelayJsonDepth)) return nullptr;
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  return parsed;
}

std::string hello_message(const std::string& hostname, const std::string& lan_ip, const std::string& os,
                          const std::optional<std::string>& token) {
  return compact({{"agent_version", kAgentProtocolVersion},
                  {"hostname", hostname},
                  {"lan_ip", lan_ip},
                  {"os", os},
                  {"os_family", os == "windows" ? "windows" : "linux"},
                  {"token", optional_text(token)},
                  {"type", "hello"}});
}

std::string heartbeat_message() { return compact({{"type", "heartbeat"}}); }

std::string keepalive_message(const std::string& session_id) {
  return compact({{"session_id", session_id}, {"type", "keepalive"}});
}

std::string auth_response_message(bool accepted, const std::string& session_id) {
  return compact({{"accepted", accepted}, {"session_id", session_id}, {"type", "auth_response"}});
}

std::string end_message(const std::string& session_id) {
  return compact({{"session_id", session_id}, {"type", "end"}});
}

std::string connect_message(const std::string& target, const std::string& technician, bool view_only,
                            const std::string& password) {
  json message = {{"target", target}, {"technician", technician}, {"type", "connect"}, {"view_only", view_only}};
  // Left out entirely when empty, unlike the other builders, which send null for a missing value.
  if (!password.empty()) message["password"] = password;
  return compact(message);
}

std::string input_message(const InputFields& event, const std::string& session_id) {
  return compact({{"action", optional_text(event.action)},
                  {"button", optional_text(event.button)},
                  {"key", optional_text(event.key)},
                  {"kind", event.kind},
                  {"session_id", session_id},
                  {"text", optional_text(event.text)},
                  {"type", "input"},
                  {"x", optional_number(event.x)},
                  {"y", optional_number(event.y)}});
}

std::optional<AgentIncoming> parse_agent_message(std::string_view text) {
  std::optional<Typed> typed = typed_message(text);
  if (!typed) return std::nullopt;
  const json& m = typed->message;
  if (typed->type == "welcome") {
    Welcome welcome;
    // An empty text still sets the token; a number or null leaves it unset.
    if (const std::string* token = text_member(m, "token")) welcome.token = *token;
    welcome.device_id = text_or(m, "device_id", "");
    welcome.varnolt_id = text_or(m, "varnolt_id", "");
    welcome.hostname = text_or(m, "hostname", "");
    return welcome;
  }
  if (typed->type == "session_request") {
    SessionRequest request;
    request.session_id = text_or(m, "session_id", "");
    request.technician = text_or(m, "technician", kDefaultTechnician);
    auto view_only = m.find("view_only");
    // Only a JSON boolean true counts: the text "true" or the number 1 leaves view_only false.
    request.view_only = view_only != m.end() && view_only->is_boolean() && view_only->get<bool>();
    const std::string* password = text_member(m, "password");
    // An empty password text is treated the same as no password.
    if (password && !password->empty()) request.password = *password;
    return request;
  }
  if (typed->type == "input") {
    // Read before `typed->message` is moved out, since `m` refers to that same object.
    std::optional<std::string> session_id = optional_text_member(m, "session_id");
    return InputReceived{std::move(typed->message), std::move(session_id)};
  }
  if (typed->type == "session_ended") return session_ended(m);
  return std::nullopt;
}

std::optional<ConsoleIncoming> parse_console_message(std::string_view text) {
  std::optional<Typed> typed = typed_message(text);
  if (!typed) return std::nullopt;
  const json& m = typed->message;
  if (typed->type == "session_ready") {
    SessionReady ready;
    // The typed copy is set only for a text, while session_id_value keeps the raw member: a number
    // 42 leaves session_id empty but sets session_id_value to 42.
    if (const std::string* id = text_member(m, "session_id")) ready.session_id = *id;
    ready.session_id_value = member_or_null(m, "session_id");
    ready.hostname = member_or_null(m, "hostname");
    ready.varnolt_id = member_or_null(m, "varnolt_id");
    return ready;
  }
  if (typed->type == "session_ended") return session_ended(m);
  if (typed->type == "session_denied") return SessionDenied{failure_reason(m)};
  if (typed->type == "error") return RelayError{failure_reason(m)};
  if (typed->type == "frame") {
    return JsonFrame{member_or_null(m, "width"), member_or_null(m, "height"), member_or_null(m, "jpeg_b64")};
  }
  if (typed->type == "keepalive") return Keepalive{};
  // Types the console does not handle, including the agent-only ones, give nullopt.
  return std::nullopt;
}

}  // namespace varnolt
