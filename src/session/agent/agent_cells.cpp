#include "session/agent/agent_cells.h"

#include <memory>
#include <utility>

#include "session/input/input_injection.h"

namespace varnolt {

AgentCells AgentCells::of(const AppState& s) {
  return {s.device_token,   s.agent_sender,      s.pending_request,    s.sharing,
          s.shared_session, s.shared_view_only,  s.frame_size,         s.screen_size,
          s.screen_origin,  s.password_throttle, s.release_held_input, s.relay_links};
}

AgentLayers agent_layers_on(const Desktop& desktop) {
  AgentLayers layers;
  auto injector = std::make_shared<InputInjector>(desktop.open_input_synthesizer);
  layers.inject = [injector](const nlohmann::json& message, std::uint32_t frame_width, std::uint32_t frame_height,
                             std::uint32_t screen_width, std::uint32_t screen_height, Point screen_origin,
                             const std::function<bool()>& admitted) {
    injector->inject(message, frame_width, frame_height, screen_width, screen_height, screen_origin, admitted);
  };
  layers.release_held = [injector] { injector->release_held(); };
  layers.capture = [open = desktop.open_screen_capturer](CaptureLoopInputs inputs) {
    capture_loop(std::move(inputs), open);
  };
  return layers;
}

}  // namespace varnolt
