// Both roles' relay message readers against a reading of the same text with nlohmann's parser
// and the member table of the protocol: right kind, right members, defaults where a member is
// absent or of another JSON type, nothing for an unknown type or the other role's type.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "session/relay/relay_protocol.h"

namespace {

using nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// The message as an object with a text `type`, or nullopt; deeper than the readers' limit is
// treated as not JSON.
std::optional<json> typed_object(const std::string& text) {
  // nlohmann stops reading at a NUL byte; JSON text has none outside escapes, so a message
  // with one does not parse.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  int deepest = 0;
  const json::parser_callback_t depth = [&](int level, json::parse_event_t event, json&) {
    if (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start)
      deepest = std::max(deepest, level + 1);
    return true;
  };
  json value = json::parse(text, depth, false);
  if (deepest > varnolt::kMaxRelayJsonDepth || !value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  return value;
}

std::optional<std::string> text_of(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json member_or_null(const json& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? json(nullptr) : *it;
}

std::string failure_text(const json& m) {
  if (auto reason = text_of(m, "reason")) return *reason;
  return text_of(m, "message").value_or("Falha na sessão");
}

void check_agent(const std::string& text, const std::optional<json>& m) {
  const auto read = varnolt::parse_agent_message(text);
  const std::string type = m ? (*m)["type"].get<std::string>() : "";
  const bool known = type == "welcome" || type == "session_request" || type == "input" || type == "session_ended";
  check(read.has_value() == known);
  if (!known) return;
  if (type == "welcome") {
    const auto& w = std::get<varnolt::Welcome>(*read);
    check(w.token == text_of(*m, "token"));
    check(w.device_id == text_of(*m, "device_id").value_or(""));
    check(w.varnolt_id == text_of(*m, "varnolt_id").value_or(""));
    check(w.hostname == text_of(*m, "hostname").value_or(""));
  } else if (type == "session_request") {
    const auto& r = std::get<varnolt::SessionRequest>(*read);
    check(r.session_id == text_of(*m, "session_id").value_or(""));
    check(r.technician == text_of(*m, "technician").value_or("Técnico"));
    check(r.view_only == (member_or_null(*m, "view_only") == json(true)));
    auto password = text_of(*m, "password");
    if (password && password->empty()) password.reset();
    check(r.password == password);
  } else if (type == "input") {
    check(std::get<varnolt::InputReceived>(*read).message == *m);
  } else {
    check(std::get<varnolt::SessionEnded>(*read).reason == text_of(*m, "reason").value_or("Sessão encerrada."));
  }
}

void check_console(const std::string& text, const std::optional<json>& m) {
  const auto read = varnolt::parse_console_message(text);
  const std::string type = m ? (*m)["type"].get<std::string>() : "";
  const bool known = type == "session_ready" || type == "session_ended" || type == "session_denied" ||
                     type == "error" || type == "frame" || type == "keepalive";
  check(read.has_value() == known);
  if (!known) return;
  if (type == "session_ready") {
    const auto& r = std::get<varnolt::SessionReady>(*read);
    check(r.session_id == text_of(*m, "session_id"));
    check(r.session_id_value == member_or_null(*m, "session_id"));
    check(r.hostname == member_or_null(*m, "hostname"));
    check(r.varnolt_id == member_or_null(*m, "varnolt_id"));
  } else if (type == "session_ended") {
    check(std::get<varnolt::SessionEnded>(*read).reason == text_of(*m, "reason").value_or("Sessão encerrada."));
  } else if (type == "session_denied") {
    check(std::get<varnolt::SessionDenied>(*read).reason == failure_text(*m));
  } else if (type == "error") {
    check(std::get<varnolt::RelayError>(*read).reason == failure_text(*m));
  } else if (type == "frame") {
    const auto& f = std::get<varnolt::JsonFrame>(*read);
    check(f.width == member_or_null(*m, "width") && f.height == member_or_null(*m, "height"));
    check(f.jpeg_b64 == member_or_null(*m, "jpeg_b64"));
  } else {
    check(std::holds_alternative<varnolt::Keepalive>(*read));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<json> message = typed_object(text);
  check_agent(text, message);
  check_console(text, message);
  return 0;
}
