#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace varnolt {

// Text messages between the program and the relay. Every builder returns compact JSON with its
// members in byte order of their names; a value it does not have goes out as null. Readers never
// throw: text that is not JSON, nested deeper than kMaxRelayJsonDepth, without a text `type` or
// of a type the role does not know gives nullopt.

inline constexpr const char* kAgentProtocolVersion = "0.2.0";
inline constexpr int kMaxRelayJsonDepth = 64;

// The readers' texts for a member that is absent or not a text.
inline constexpr const char* kDefaultTechnician = "Técnico";
inline constexpr const char* kDefaultEndedReason = "Sessão encerrada.";
inline constexpr const char* kDefaultFailureReason = "Falha na sessão";

// JSON null for text that does not parse or is nested deeper than kMaxRelayJsonDepth.
nlohmann::json parse_relay_json(std::string_view text);

// --- Written by the agent -------------------------------------------------------------------

// `os_family` follows `os`: "windows" for "windows", else "linux".
std::string hello_message(const std::string& hostname, const std::string& lan_ip, const std::string& os,
                          const std::optional<std::string>& token);
std::string heartbeat_message();
std::string keepalive_message(const std::string& session_id);
std::string auth_response_message(bool accepted, const std::string& session_id);

// --- Written by both roles ------------------------------------------------------------------

std::string end_message(const std::string& session_id);

// --- Written by the console -----------------------------------------------------------------

// `password` is left out when empty.
std::string connect_message(const std::string& target, const std::string& technician, bool view_only,
                            const std::string& password);

// One viewer event. `x` and `y` go out as floating-point numbers ("412.0"), null when absent or
// not finite.
struct InputFields {
  std::string kind;
  std::optional<double> x, y;
  std::optional<std::string> button, action, key, text;
};
std::string input_message(const InputFields& event, const std::string& session_id);

// --- Read by the agent ----------------------------------------------------------------------

struct Welcome {
  std::optional<std::string> token;             // set only when `token` is a text (the empty text too)
  std::string device_id, varnolt_id, hostname;  // empty when absent or not a text
};
struct SessionRequest {
  std::string session_id;  // empty when absent or not a text
  std::string technician = kDefaultTechnician;
  bool view_only = false;               // only JSON true counts
  std::optional<std::string> password;  // set only when a non-empty text
};
struct InputReceived {
  nlohmann::json message;                 // the whole parsed object, as the injection layer reads it
  std::optional<std::string> session_id;  // set only when `session_id` is a text
};
struct SessionEnded {
  std::string reason = kDefaultEndedReason;
  std::optional<std::string> session_id;  // the session that ended; set only when a text
};
using AgentIncoming = std::variant<Welcome, SessionRequest, InputReceived, SessionEnded>;

std::optional<AgentIncoming> parse_agent_message(std::string_view text);

// --- Read by the console --------------------------------------------------------------------

struct SessionReady {
  std::optional<std::string> session_id;  // set only when `session_id` is a text
  // The members as they came, whatever their JSON type; null when absent.
  nlohmann::json session_id_value, hostname, varnolt_id;
};
// "session_denied" and "error": `reason` when a text, else `message` when a text, else the default.
struct SessionDenied {
  std::string reason = kDefaultFailureReason;
};
struct RelayError {
  std::string reason = kDefaultFailureReason;
};
// The members as they came; null when absent.
struct JsonFrame {
  nlohmann::json width, height, jpeg_b64;
};
struct Keepalive {};
using ConsoleIncoming = std::variant<SessionReady, SessionEnded, SessionDenied, RelayError, JsonFrame, Keepalive>;

std::optional<ConsoleIncoming> parse_console_message(std::string_view text);

}  // namespace varnolt
