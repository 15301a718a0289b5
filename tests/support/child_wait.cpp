/*
 * Polls a child without blocking, 10 ms apart, until it ends or the deadline passes.
 */
#include "support/child_wait.h"

#include <sys/wait.h>

#include <thread>

namespace varnolt::testing {

std::optional<int> wait_for_child(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // A child killed by signal 9 gives 137, that is 128 + 9.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace varnolt::testing
