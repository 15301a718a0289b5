#include "program_process.h"

#include <csignal>
#include <cstdio>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace varnolt::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& stderr_file) {
  pid_ = fork();
  if (pid_ == 0) {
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
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace varnolt::testing
