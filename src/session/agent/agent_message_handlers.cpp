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
#include "session/agent/live_share.h"
#include "session/relay/relay_protocol.h"
#include "session/relay/relay_text.h"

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
  // A token that the file holds already is not written again: on a home that cannot be written
  // a returning device would hear that its token was not stored.
  const bool stored = !w.token || read_device_token() == w.token || save_device_token(*w.token);
  if (w.token) c.cells.device_token->set(*w.token);
  nlohmann::ordered_json payload;
  payload["deviceId"] = relay_text_to_show(w.device_id);
  payload["varnoltId"] = relay_text_to_show(w.varnolt_id);
  payload["hostname"] = relay_text_to_show(w.hostname);
  emit_quietly(*c.app, "agent://welcome", payload);
  // After the welcome, which clears the page's status line.
  if (!stored) emit_quietly(*c.app, "agent://status", std::string(kDeviceTokenNotStored));
}

// The technician is the one who waits out the delay; the user is told what happened.
constexpr const char* kThrottledText =
    "Uma conexão com senha foi recusada sem verificar, por causa de senhas inválidas há pouco.";

void refuse(const std::string& session_id, const AgentHandlerContext& c) {
  c.own.send(OutgoingMessage::text(auth_response_message(false, session_id)));
}

void on_session_request(SessionRequest r, const AgentHandlerContext& c) {
  // No frame could name this session: neither the user nor the password is asked.
  if (!can_share(r.session_id)) {
    refuse(r.session_id, c);
    return;
  }
  r.technician = technician_name_to_show(r.technician);
  if (!r.password) {
    std::optional<PendingRequest> replaced = c.cells.pending_request->with([&](std::optional<PendingRequest>& p) {
      return std::exchange(p, PendingRequest{r.session_id, r.view_only, r.technician});
    });
    // The user can no longer answer a replaced request: its requester hears now.
    if (replaced && replaced->session_id != r.session_id) refuse(replaced->session_id, c);
    emit_quietly(*c.app, "agent://request", request_payload(r));
    return;
  }
  PasswordThrottle* throttle = c.cells.password_throttle.get();
  if (throttle) {
    if (throttle->wait_left() > std::chrono::milliseconds::zero()) {
      emit_quietly(*c.app, "agent://status", kThrottledText);
      refuse(r.session_id, c);
      return;
    }
  }
  if (verify_password(*r.password)) {
    if (throttle) throttle->succeeded();
    open_live_share(c.cells, *c.app, r.session_id, r.view_only);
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
  // Asked again by the injection, in one step with it: an end of the share may come between.
  const std::function<bool()> admitted = [&] { return input_admitted(c.cells, input.session_id); };
  if (!admitted()) return;
  const Size frame = read_or(c.cells.frame_size, kUnknownSize);
  const Size screen = read_or(c.cells.screen_size, kUnknownSize);
  const Point origin = read_or(c.cells.screen_origin, Point{});
  stage_mark("inject");
  c.inject(input.message, frame.width, frame.height, screen.width, screen.height, origin, admitted);
  stage_mark("injected");
}

// Without an id the live share ends. An id ends the live share it names, or withdraws the
// request it names (the relay answers its requester); any other id is someone else's.
void on_session_ended(const SessionEnded& e, const AgentHandlerContext& c) {
  const std::string reason = relay_text_to_show(e.reason);
  const std::optional<std::string> live = c.cells.shared_session->get();
  if (!e.session_id || e.session_id == live) {
    if (std::optional<std::string> ended = stop_live_share(c.cells)) emit_agent_ended(*c.app, *ended, reason);
    return;
  }
  const bool withdrawn = c.cells.pending_request->with([&](std::optional<PendingRequest>& p) {
    if (!p || p->session_id != *e.session_id) return false;
    p.reset();
    return true;
  });
  if (withdrawn) emit_agent_ended(*c.app, *e.session_id, reason);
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
