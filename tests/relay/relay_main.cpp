// A relay on 127.0.0.1 for trying two instances of Varnolt by hand. Prints its URL, then runs
// until it is interrupted or terminated.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "relay/test_relay.h"

int main(int argc, char** argv) {
  unsigned long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port > 65535) {
        std::cerr << "varnolt-test-relay: invalid port " << argv[i] << "\n";
        return 2;
      }
    } else {
      std::cerr << "usage: varnolt-test-relay [--port N]\n";
      return 2;
    }
  }

  // Blocked before the relay's thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    varnolt::testing::TestRelay relay;
    relay.start(static_cast<std::uint16_t>(port));
    std::cout << relay.url() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
    relay.stop();
  } catch (const std::exception& e) {
    std::cerr << "varnolt-test-relay: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
