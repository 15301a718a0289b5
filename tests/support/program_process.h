#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnolt::testing {

// The real program (or another one, with its arguments) as a child process with the test's
// environment and its standard error (and output) in a file; killed by its PID on destruction
// unless it has ended.
class ProgramProcess {
 public:
  explicit ProgramProcess(const std::filesystem::path& stderr_file);
  ProgramProcess(const std::vector<std::string>& command, const std::filesystem::path& stdout_file,
                 const std::filesystem::path& stderr_file);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // The exit status (128 + signal for a signal) once the process ends within the time, else nothing.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace varnolt::testing
