#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "core/local_address.h"

namespace varnolt {
namespace {

// The source address that `ip route get` reports for the probe target; empty when unknown.
std::string routing_source_address() {
  // Error output is discarded, so a missing `ip` tool or an unreachable target leaves the output
  // empty and the function returns empty.
  FILE* pipe = popen("ip -4 route get " VARNOLT_ROUTE_PROBE_IPV4 " 2>/dev/null", "r");
  if (!pipe) return {};
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
  pclose(pipe);
  const auto at = output.find(" src ");
  if (at == std::string::npos) return {};
  // 5 is the length of " src ", so start is the first character of the address, which runs up to
  // the next space.
  const auto start = at + 5;
  return output.substr(start, output.find(' ', start) - start);
}

TEST(LocalAddress, IsTheRoutesSourceAddressWithoutPort) {
  const std::string address = local_ip_address();
  boost::system::error_code error;
  boost::asio::ip::make_address_v4(address, error);
  EXPECT_FALSE(error) << address;
  EXPECT_EQ(address.find(':'), std::string::npos) << address;
  EXPECT_NE(address, "0.0.0.0");
  const std::string expected = routing_source_address();
  // The format checks above still run when the expected address cannot be learned.
  if (expected.empty()) GTEST_SKIP() << "no route to the probe target, or no `ip` tool";
  EXPECT_EQ(address, expected);
}

// In a network namespace of its own (only a loopback that is down) there is no route.
TEST(LocalAddress, NoRouteGivesLoopback) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // A user namespace lets an unprivileged process create the network namespace; the plain
    // CLONE_NEWNET retry needs privilege. Exit code 2 tells the parent to skip.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0 && unshare(CLONE_NEWNET) != 0) _exit(2);
    const std::string address = local_ip_address();
    // _exit keeps the forked copy from running the test framework's exit handlers; exit code 3
    // marks a short write.
    _exit(write(fds[1], address.data(), address.size()) == static_cast<ssize_t>(address.size()) ? 0 : 3);
  }
  // The parent closes its write end so that read returns 0 once the child has exited.
  close(fds[1]);
  std::string address;
  char buffer[64];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) address.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network namespace available";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(address, "127.0.0.1");
}

}  // namespace
}  // namespace varnolt
