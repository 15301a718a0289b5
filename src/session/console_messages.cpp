/*
 * Builds the JSON texts the console sends to the relay with nlohmann::json. Its default object
 * type keeps keys sorted, so each dump lists members in byte order whatever order they are written
 * in here.
 */
#include "session/console_messages.h"

#include <nlohmann/json.hpp>

namespace varnolt {
namespace {

using nlohmann::json;

template <class T>
json or_null(const std::optional<T>& v) {
  // An empty optional becomes JSON null, so every input field is present in the message.
  return v ? json(*v) : json(nullptr);
}

}  // namespace

std::string build_connect(const std::string& target, const std::string& technician, bool view_only,
                          const std::string& password) {
  json m = {{"type", "connect"}, {"target", target}, {"technician", technician}, {"view_only", view_only}};
  // An empty password is left out of the message rather than sent as an empty string.
  if (!password.empty()) m["password"] = password;
  return m.dump();
}

std::string build_end(const std::string& session_id) { return json{{"session_id", session_id}, {"type", "end"}}.dump(); }

std::string build_auth_response(bool accepted, const std::string& session_id) {
  return json{{"accepted", accepted}, {"session_id", session_id}, {"type", "auth_response"}}.dump();
}

std::string build_input(const InputEvent& e, const std::string& session_id) {
  return json{{"action", or_null(e.action)}, {"button", or_null(e.button)}, {"key", or_null(e.key)},
              {"kind", e.kind},              {"session_id", session_id},     {"text", or_null(e.text)},
              {"type", "input"},             {"x", or_null(e.x)},            {"y", or_null(e.y)}}
      .dump();
}

}  // namespace varnolt
