#include "app/x11_desktop.h"

#include "platform/linux/x11/x11_input_synthesizer.h"
#include "platform/linux/x11/x11_screen_capturer.h"

namespace varnolt {

Desktop x11_desktop() { return Desktop{open_x11_screen_capturer, open_x11_input_synthesizer}; }

}  // namespace varnolt
