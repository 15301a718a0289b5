#pragma once

#include "core/invocation.h"
#include "platform/desktop.h"

namespace varnolt {

// Entry of every page command of the program's own. Returns false for a name it does not
// know; the shell then rejects the call with its own command-not-found text. The session
// commands capture and control `desktop`, which must outlive every call.
bool dispatch_command(Invocation invocation, const Desktop& desktop);

}  // namespace varnolt
