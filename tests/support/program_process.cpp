/*
 * Starts a program as a forked child whose standard error, and optionally standard output, go to
 * files, and tracks whether that child has been reaped. wait marks the child as ended only when
 * wait_for_child returns a status. The destructor kills and reaps any child that wait never saw
 * end.
 */
#include "support/program_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "support/child_wait.h"

namespace varnolt::testing {

ProgramProcess::ProgramProcess(const std::filesystem::path& stderr_file)
    : ProgramProcess({VARNOLT_BINARY}, {}, stderr_file) {}

ProgramProcess::ProgramProcess(const std::vector<std::string>& command, const std::filesystem::path& stdout_file,
                               const std::filesystem::path& stderr_file) {
  // The argv pointers are taken from the strings before the fork, so the child only opens files,
  // duplicates descriptors and execs.
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // An empty path, as the one-argument constructor passes, leaves standard output inherited from
    // the test.
    if (!stdout_file.empty())
      if (std::FILE* out = std::fopen(stdout_file.c_str(), "w")) dup2(fileno(out), 1);
    if (std::FILE* err = std::fopen(stderr_file.c_str(), "w")) dup2(fileno(err), 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails, so 127 marks a program that could not start.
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
