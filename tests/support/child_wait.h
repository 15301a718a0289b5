#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace varnolt::testing {

// Waits for the child `pid` to end: its exit status (128 + signal for a signal), or nothing
// when it is still running after `timeout`.
std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds timeout);

}  // namespace varnolt::testing
