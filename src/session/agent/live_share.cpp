#include "session/agent/live_share.h"

#include <functional>

#include "session/media/frame_packet.h"
#include "session/relay/relay_protocol.h"

namespace varnolt {

bool can_share(std::string_view session_id) {
  return !session_id.empty() && session_id.size() <= kMaxFramePacketSessionId;
}

bool input_admitted(const AgentCells& cells, const std::optional<std::string>& session_id) {
  if (!cells.sharing->get()) return false;
  const std::optional<std::string> live = cells.shared_session->get();
  if (!live || !session_id || *live != *session_id) return false;
  return !cells.shared_view_only->get();
}

std::optional<std::string> stop_live_share(const AgentCells& cells) {
  const std::optional<std::string> live = cells.shared_session->get();
  cells.sharing->set(false);  // first: nothing is admitted from here on
  if (cells.release_held_input) {
    if (std::function<void()> release = cells.release_held_input->get()) release();
  }
  cells.shared_session->set(std::nullopt);
  cells.shared_view_only->set(false);
  return live;
}

void queue_agent_end(const AgentCells& cells, const std::string& session_id) {
  cells.agent_sender->with([&](std::optional<OutgoingSender>& sender) {
    if (sender) sender->send(OutgoingMessage::text(end_message(session_id)));
  });
}

void emit_agent_ended(AppHandle& app, const std::string& session_id, const nlohmann::json& reason) {
  emit_quietly(app, "agent://ended", {{"reason", reason}, {"sessionId", session_id}});
}

void open_live_share(const AgentCells& cells, AppHandle& app, const std::string& session_id, bool view_only) {
  const std::optional<std::string> live = cells.shared_session->get();
  if (cells.sharing->get() && live && *live != session_id) {
    stop_live_share(cells);
    queue_agent_end(cells, *live);
    emit_agent_ended(app, *live, nullptr);
  }
  // shared_view_only is in place before sharing turns on: the input rule reads both.
  cells.shared_session->set(session_id);
  cells.shared_view_only->set(view_only);
  cells.sharing->set(true);
}

}  // namespace varnolt
