#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "session/media/capture_loop.h"
#include "session/media/frame_packet.h"

namespace varnolt::testing {

// The agent's capture layer without a screen: while the screen is shared, one small IDR frame
// of the given size every 10 ms under the live session's id.
inline std::function<void(CaptureLoopInputs)> ticking_capture(std::uint32_t width, std::uint32_t height) {
  return [width, height](CaptureLoopInputs inputs) {
    while (inputs.running->load()) {
      const auto session = inputs.active_session->get();
      if (inputs.sharing->get() && session) {
        inputs.frames.send(
            write_frame_packet({*session, width, height, true, std::string("\x00\x00\x00\x01\x65\x88", 6)}).value());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
}

}  // namespace varnolt::testing
