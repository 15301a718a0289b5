/*
 * Declares the builders of the JSON texts sent to the relay, and the input event whose unset
 * optional fields are sent as null.
 */
#pragma once

#include <optional>
#include <string>

namespace varnolt {

// Compact JSON texts, members in byte order.
std::string build_connect(const std::string& target, const std::string& technician, bool view_only,
                          const std::string& password);
std::string build_end(const std::string& session_id);
std::string build_auth_response(bool accepted, const std::string& session_id);

// build_input writes every field of this struct; a field left unset appears as null.
struct InputEvent {
  std::string kind;
  std::optional<double> x, y;
  std::optional<std::string> button, action, key, text;
};
std::string build_input(const InputEvent& event, const std::string& session_id);

}  // namespace varnolt
