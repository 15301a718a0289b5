#include "session/agent/agent_message_handlers.h"

#include <type_traits>
#include <variant>

#include "core/access_password.h"
#include "core/user_files.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

constexpr Size kUnknownSize{1920, 1080};

nlohmann::json request_payload(const SessionRequest& r) {
  return {{"sessionId", r.session_id}, {"technician", r.technician}, {"viewOnly", r.view_only}};
}

Size read_size(const SharedCell<Size>& cell) {
  try {
    return cell->get();
  } catch (...) {
    return kUnknownSize;
  }
}

void on_welcome(const Welcome& w, const AgentHandlerContext& c) {
  if (w.token) {
    save_device_token(*w.token);
    c.cells.device_token->set(*w.token);
  }
  nlohmann::ordered_json payload;
  payload["deviceId"] = w.device_id;
  payload["varnoltId"] = w.varnolt_id;
  payload["hostname"] = w.hostname;
  emit_quietly(*c.app, "agent://welcome", payload);
}

void on_session_request(const SessionRequest& r, const AgentHandlerContext& c) {
  if (!r.password) {
    c.cells.pending_request->set(PendingRequest{r.session_id, r.view_only});
    emit_quietly(*c.app, "agent://request", request_payload(r));
    return;
  }
  if (verify_password(*r.password)) {
    c.cells.active_session->set(r.session_id);
    c.cells.shared_view_only->set(r.view_only);
    c.cells.sharing->set(true);
    emit_quietly(*c.app, "agent://sharing", request_payload(r));
    c.own.send(OutgoingMessage::text(auth_response_message(true, r.session_id)));
    return;
  }
  emit_quietly(*c.app, "agent://status",
               has_password() ? "Alguém tentou conectar com senha inválida."
                              : "Conexão com senha recusada: cadastre uma senha neste dispositivo.");
  c.own.send(OutgoingMessage::text(auth_response_message(false, r.session_id)));
}

void on_input(const InputReceived& input, const AgentHandlerContext& c) {
  const bool sharing = c.cells.sharing->get();
  const bool has_session = c.cells.active_session->get().has_value();
  const bool view_only = c.cells.shared_view_only->get();
  if (!sharing || !has_session || view_only) return;
  const Size frame = read_size(c.cells.frame_size);
  const Size screen = read_size(c.cells.screen_size);
  c.inject(input.message, frame.width, frame.height, screen.width, screen.height);
}

void on_session_ended(const SessionEnded& e, const AgentHandlerContext& c) {
  c.cells.sharing->set(false);
  c.cells.active_session->set(std::nullopt);
  c.cells.shared_view_only->set(false);
  // Sharing is off first, so nothing presses again after the release.
  if (c.release_held) c.release_held();
  emit_quietly(*c.app, "session://ended", e.reason);
}

}  // namespace

void handle_agent_text(std::string_view text, const AgentHandlerContext& context) {
  try {
    auto message = parse_agent_message(text);
    if (!message) return;
    std::visit(
        [&](const auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, Welcome>) on_welcome(m, context);
          if constexpr (std::is_same_v<M, SessionRequest>) on_session_request(m, context);
          if constexpr (std::is_same_v<M, InputReceived>) on_input(m, context);
          if constexpr (std::is_same_v<M, SessionEnded>) on_session_ended(m, context);
        },
        *message);
  } catch (...) {
    // nothing a relay sends may end the connection from here
  }
}

}  // namespace varnolt
