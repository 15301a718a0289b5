#include "session/agent/agent_message_handlers.h"

#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/stage_trace.h"
#include "core/access_password.h"
#include "core/password_throttle.h"
#include "core/user_files.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {
namespace {

constexpr Size kUnknownSize{1920, 1080};

nlohmann::json request_payload(const SessionRequest& r) {
  return {{"sessionId", r.session_id}, {"technician", r.technician}, {"viewOnly", r.view_only}};
}

template <class T>
T read_or(const SharedCell<T>& cell, T fallback) {
  try {
    return cell->get();
  } catch (...) {
    return fallback;
  }
}

void on_welcome(const Welcome& w, const AgentHandlerContext& c) {
  const bool stored = !w.token || save_device_token(*w.token);
  if (w.token) c.cells.device_token->set(*w.token);
  nlohmann::ordered_json payload;
  payload["deviceId"] = w.device_id;
  payload["varnoltId"] = w.varnolt_id;
  payload["hostname"] = w.hostname;
  emit_quietly(*c.app, "agent://welcome", payload);
  // After the welcome, which clears the page's status line.
  if (!stored) emit_quietly(*c.app, "agent://status", std::string(kDeviceTokenNotStored));
}

std::string throttled_text(std::chrono::milliseconds left) {
  const auto seconds = (left.count() + 999) / 1000;
  return "Conexão com senha recusada sem verificar: após senhas inválidas, aguarde " + std::to_string(seconds) +
         " s para tentar de novo.";
}

void refuse(const std::string& session_id, const AgentHandlerContext& c) {
  c.own.send(OutgoingMessage::text(auth_response_message(false, session_id)));
}

void on_session_request(const SessionRequest& r, const AgentHandlerContext& c) {
  if (!r.password) {
    std::optional<PendingRequest> replaced = c.cells.pending_request->with([&](std::optional<PendingRequest>& p) {
      return std::exchange(p, PendingRequest{r.session_id, r.view_only});
    });
    // The user can no longer answer a replaced request: its requester hears now.
    if (replaced && replaced->session_id != r.session_id) refuse(replaced->session_id, c);
    emit_quietly(*c.app, "agent://request", request_payload(r));
    return;
  }
  PasswordThrottle* throttle = c.cells.password_throttle.get();
  if (throttle) {
    const std::chrono::milliseconds left = throttle->wait_left();
    if (left > std::chrono::milliseconds::zero()) {
      emit_quietly(*c.app, "agent://status", throttled_text(left));
      refuse(r.session_id, c);
      return;
    }
  }
  if (verify_password(*r.password)) {
    if (throttle) throttle->succeeded();
    c.cells.active_session->set(r.session_id);
    c.cells.shared_view_only->set(r.view_only);
    c.cells.sharing->set(true);
    emit_quietly(*c.app, "agent://sharing", request_payload(r));
    c.own.send(OutgoingMessage::text(auth_response_message(true, r.session_id)));
    return;
  }
  if (has_password()) {
    if (throttle) throttle->failed();
    emit_quietly(*c.app, "agent://status", "Alguém tentou conectar com senha inválida.");
  } else {
    emit_quietly(*c.app, "agent://status", "Conexão com senha recusada: cadastre uma senha neste dispositivo.");
  }
  refuse(r.session_id, c);
}

void on_input(const InputReceived& input, const AgentHandlerContext& c) {
  const bool sharing = c.cells.sharing->get();
  const bool has_session = c.cells.active_session->get().has_value();
  const bool view_only = c.cells.shared_view_only->get();
  if (!sharing || !has_session || view_only) return;
  const Size frame = read_or(c.cells.frame_size, kUnknownSize);
  const Size screen = read_or(c.cells.screen_size, kUnknownSize);
  const Point origin = read_or(c.cells.screen_origin, Point{});
  stage_mark("inject");
  c.inject(input.message, frame.width, frame.height, screen.width, screen.height, origin);
  stage_mark("injected");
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
