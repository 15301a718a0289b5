#include "support/program_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/child_wait.h"

namespace varnolt::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& stderr_file) {
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test, also when the test program stops without unwinding.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::FILE* err = std::fopen(stderr_file.c_str(), "w");
    if (err) dup2(fileno(err), 2);
    execl(VARNOLT_BINARY, VARNOLT_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
}

ProgramProcess::~ProgramProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ProgramProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto status = wait_for_child(pid_, timeout);
  exited_ = status.has_value();
  return status;
}

}  // namespace varnolt::testing
