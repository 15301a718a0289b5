/*
 * Turns one relay Text message into page events and a verdict for the receive loop:
 * parse_console_message picks the message kind, the visitor updates the active session cell or
 * emits through ConsoleEvents, and frames and keepalives pass the shared FrameBacklog first, with
 * a callback that tells the backlog when the page has dealt with each counted event.
 */
#include "session/console/console_text_message.h"

#include <type_traits>
#include <variant>

#include "session/relay/relay_protocol.h"
#include "session/relay/relay_text.h"

namespace varnolt {

ConsoleTextOutcome handle_console_text(std::string_view text, Cell<std::optional<std::string>>& active_session,
                                       const ConsoleEvents& events, const std::shared_ptr<FrameBacklog>& backlog,
                                       bool live) {
  // Copies the shared backlog pointer, so the backlog stays alive until each counted emission's
  // callback has run.
  auto handled = [backlog] { backlog->handled(); };
  std::optional<ConsoleIncoming> incoming = parse_console_message(text);
  if (!incoming) return ConsoleTextOutcome::GoesOn;
  const bool refused =
      std::holds_alternative<SessionDenied>(*incoming) || std::holds_alternative<RelayError>(*incoming);
  // Example: a "session_denied" before "session_ready" (live false) ends the session, but the same
  // message once live only shows an error and returns GoesOn.
  const bool ends = std::holds_alternative<SessionEnded>(*incoming) || (refused && !live);
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, SessionReady>) {
          active_session.set(message.session_id);
          events.emit("console://ready", {{"sessionId", relay_value_to_show(message.session_id_value)},
                                          {"hostname", relay_value_to_show(message.hostname)},
                                          {"varnoltId", relay_value_to_show(message.varnolt_id)}});
        } else if constexpr (std::is_same_v<T, SessionEnded>) {
          active_session.set(std::nullopt);
          events.emit("session://ended", relay_text_to_show(message.reason));
        } else if constexpr (std::is_same_v<T, SessionDenied> || std::is_same_v<T, RelayError>) {
          events.emit("console://error", relay_text_to_show(message.reason));
        } else if constexpr (std::is_same_v<T, JsonFrame>) {
          // A JPEG picture stands on its own: a decoder can start from it.
          if (!backlog->admit(true)) return;
          events.emit_counted("console://frame",
                              {{"width", message.width}, {"height", message.height}, {"jpegB64", message.jpeg_b64}},
                              handled);
        } else if constexpr (std::is_same_v<T, Keepalive>) {
          // A keepalive reaches the page only when the backlog admits a notice; otherwise it is
          // dropped.
          if (backlog->admit_notice()) events.emit_counted("console://keepalive", nullptr, handled);
        }
      },
      *incoming);
  if (ends) return ConsoleTextOutcome::SessionOver;
  return std::holds_alternative<SessionReady>(*incoming) ? ConsoleTextOutcome::Ready : ConsoleTextOutcome::GoesOn;
}

}  // namespace varnolt
