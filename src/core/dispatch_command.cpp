#include "core/dispatch_command.h"

namespace varnolt {

bool dispatch_command(Invocation) { return false; }

}  // namespace varnolt
