#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "relay/test_relay.h"
#include "support/program_process.h"
#include "support/scoped_user_dirs.h"
#include "support/xvfb.h"

namespace varnolt::testing {

// The real program in a home of its own, on an Xvfb of its own, against a test relay, with
// every session open that its end must tell the relay about: it views another device (the relay
// answers the page's "connect" in an agent's place), its screen is shared with a technician let
// in by the access password, and a second technician's request waits for the user.
class ProgramInSessions {
 public:
  static constexpr const char* kViewed = "v-viewed";    // the viewing session
  static constexpr const char* kShared = "s-shared";    // the share of this screen
  static constexpr const char* kWaiting = "s-waiting";  // the request that waits

  ProgramInSessions();
  // Opens the three; empty when all are open, else what did not happen.
  std::string open_sessions();

  // Asks the window to close, as a window manager's close button does.
  void close_window() const;
  std::string stderr_text() const;

  ScopedUserDirs dirs;
  TestRelay relay;
  Xvfb xvfb{1920, 1080};
  std::optional<ProgramProcess> program;  // ends first, before the display and the relay
  int agent = 0;                          // the relay's connections of the program's two roles
  int console = 0;
  unsigned long window = 0;
};

// The ways a program is asked to end: its window's close button, SIGTERM, SIGINT and SIGHUP.
struct ProgramEndCase {
  const char* name;
  std::function<void(const ProgramInSessions&)> end;
};
std::vector<ProgramEndCase> program_end_cases();

// The first record of the connection in the relay's log that comes in and matches; nullopt when
// none does.
std::optional<TestRelay::Record> first_in(const std::vector<TestRelay::Record>& log, int connection,
                                          TestRelay::Kind kind, const std::string& text = {});

}  // namespace varnolt::testing
