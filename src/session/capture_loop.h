#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/latest_channel.h"
#include "core/outgoing_message.h"

namespace varnolt {

// The frame channel carries whole FramePacket bytes, newest only.
using FrameSender = LatestSender<std::string>;
using FrameReceiver = LatestReceiver<std::string>;

struct CaptureLoopInputs {
  std::shared_ptr<std::atomic<bool>> running;
  SharedCell<bool> sharing;
  SharedCell<std::optional<std::string>> active_session;
  SharedCell<Size> frame_size;
  SharedCell<Size> screen_size;
  FrameSender frames;
  OutgoingSender queue;
};

// Blocking; runs on a thread of its own and returns once it reads the running flag as false.
void capture_loop(CaptureLoopInputs inputs);

}  // namespace varnolt
