#pragma once

#include <functional>
#include <memory>

#include "platform/input_synthesizer.h"
#include "platform/screen_capturer.h"

namespace varnolt {

// Makes the screen capturer of one capture thread; nullptr when it cannot be created.
using ScreenCapturerFactory = std::function<std::unique_ptr<ScreenCapturer>()>;

// The desktop that a shared session captures and controls. The composition root picks the
// implementations; sessions only call the factories.
struct Desktop {
  ScreenCapturerFactory open_screen_capturer;      // once per capture thread
  InputSynthesizerFactory open_input_synthesizer;  // opened again only after it broke
};

}  // namespace varnolt
