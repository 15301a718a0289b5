#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "platform/desktop.h"
#include "session/agent/agent_writer.h"
#include "session/media/capture_loop.h"
#include "session/relay/ws_connection.h"

namespace varnolt {

// The AppState cells that the agent role works on, shared with AppState.
struct AgentCells {
  SharedCell<std::optional<std::string>> device_token;
  SharedCell<std::optional<OutgoingSender>> agent_sender;
  SharedCell<std::optional<PendingRequest>> pending_request;
  SharedCell<bool> sharing;
  SharedCell<std::optional<std::string>> shared_session;
  SharedCell<bool> shared_view_only;
  SharedCell<Size> frame_size;
  SharedCell<Size> screen_size;
  SharedCell<Point> screen_origin;
  std::shared_ptr<PasswordThrottle> password_throttle;
  SharedCell<std::function<void()>> release_held_input;
  std::shared_ptr<RelayLinks> relay_links = std::make_shared<RelayLinks>();

  static AgentCells of(const AppState& state);
};

// The layers a connection drives besides the socket: the desktop's (agent_layers_on) unless a
// test puts fakes in their place.
struct AgentLayers {
  // Injects the message when `admitted` holds, checked in one step with the injection: a release
  // of held buttons (release_held) comes wholly before or wholly after both.
  using Inject = std::function<void(const nlohmann::json& message, std::uint32_t frame_width,
                                    std::uint32_t frame_height, std::uint32_t screen_width, std::uint32_t screen_height,
                                    Point screen_origin, const std::function<bool()>& admitted)>;
  Inject inject;
  // Lets go of whatever the injected input left pressed; empty when nothing is ever held.
  std::function<void()> release_held;
  std::function<void(CaptureLoopInputs)> capture;  // runs on a thread of its own
  AgentWriterOptions writer;
  RelayTimeouts relay;
};

// Injection and capture on this desktop: an InputInjector and capture_loop.
AgentLayers agent_layers_on(const Desktop& desktop);

}  // namespace varnolt
