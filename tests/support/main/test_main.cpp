// gtest's main with a watchdog: a test program that hangs prints the stack of every thread (with
// gdb, when it is installed) and aborts, instead of being ended silently by ctest's timeout.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::chrono::seconds watchdog_deadline() {
  if (const char* text = std::getenv("VARNOLT_TEST_WATCHDOG_SECONDS")) {
    const long seconds = std::strtol(text, nullptr, 10);
    if (seconds > 0) return std::chrono::seconds(seconds);
  }
  return std::chrono::seconds(VARNOLT_TEST_TIMEOUT_SECONDS - 30);  // before ctest ends the program
}

void print_all_stacks() {
  const std::string pid = std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "thread apply all bt", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (child > 0) waitpid(child, nullptr, 0);
}

void start_watchdog() {
  const auto deadline = watchdog_deadline();
  std::thread([deadline] {
    std::this_thread::sleep_for(deadline);
    std::fprintf(stderr, "\nwatchdog: the test program is still running after %lld s; stacks follow\n",
                 static_cast<long long>(deadline.count()));
    std::fflush(stdout);
    std::fflush(stderr);
    print_all_stacks();
    std::abort();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  start_watchdog();
  return RUN_ALL_TESTS();
}
