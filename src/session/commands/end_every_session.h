#pragma once

#include "core/app_state.h"

namespace varnolt {

// The program's end (its window closed, or the process asked to end): the agent connects no
// more; the live share ends with "end"; a request that waits for the user is refused; the
// viewing session, or a connect that waits, ends with "end"; then each relay link closes with a
// Close frame behind what it had queued. Returns at once: state.relay_links->wait_closed waits
// for the links. Tells the page nothing.
void end_every_session(AppState& state);

}  // namespace varnolt
