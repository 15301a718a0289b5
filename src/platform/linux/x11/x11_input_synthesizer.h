#pragma once

#include <memory>

#include "platform/input_synthesizer.h"

namespace varnolt {

// XTest on $DISPLAY, with a connection of its own; nullptr when the display or XTest is missing.
// Characters are typed by keysym: a key that carries it (with Shift for the second level), or
// else a spare keycode remapped to it.
std::unique_ptr<InputSynthesizer> open_x11_input_synthesizer();

}  // namespace varnolt
