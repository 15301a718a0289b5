#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/app_handle.h"
#include "core/app_state.h"
#include "session/agent_writer.h"
#include "session/capture_loop.h"
#include "session/error_chain.h"

namespace varnolt {

// The AppState cells that the agent role works on, shared with AppState.
struct AgentCells {
  SharedCell<std::optional<std::string>> device_token;
  SharedCell<std::optional<OutgoingSender>> agent_sender;
  SharedCell<std::optional<PendingRequest>> pending_request;
  SharedCell<bool> sharing;
  SharedCell<std::optional<std::string>> active_session;
  SharedCell<bool> shared_view_only;
  SharedCell<Size> frame_size;
  SharedCell<Size> screen_size;

  static AgentCells of(const AppState& state);
};

// The layers a connection drives besides the socket; the real ones unless a test replaces them.
struct AgentLayers {
  using Inject = std::function<void(const nlohmann::json& message, std::uint32_t frame_width,
                                    std::uint32_t frame_height, std::uint32_t screen_width,
                                    std::uint32_t screen_height)>;
  Inject inject;                                // default: inject_input_event
  std::function<void(CaptureLoopInputs)> capture;  // default: capture_loop; runs on a thread of its own
  AgentWriterOptions writer;
};

// The agent endpoint of a relay base URL: every trailing "/" removed, then "/ws/agent".
std::string agent_endpoint(const std::string& ws_base);

// One agent connection, from the connect to the end of its receive loop. Returns the error of a
// failed connect ("conectar agent WS" and the cause) or of a failed "hello"; every other end
// (Close, end of stream, receive error) is a success. Resets no cell. Relay messages are handled
// one at a time on a thread of the connection's own, so a slow handler never delays the writer.
boost::asio::awaitable<std::optional<ErrorChain>> run_agent_connection(std::shared_ptr<AppHandle> app,
                                                                       std::string ws_base, AgentCells cells,
                                                                       AgentLayers layers = {});

}  // namespace varnolt
