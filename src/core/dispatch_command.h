#pragma once

#include "core/invocation.h"

namespace varnolt {

// Entry of every page command of the program's own. Returns false for a name it does not
// know; the shell then rejects the call with its own command-not-found text.
bool dispatch_command(Invocation invocation);

}  // namespace varnolt
