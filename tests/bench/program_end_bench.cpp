// How fast the real program's end reaches the relay: the program runs under Xvfb against the test
// relay while it views another device, shares its screen and a request waits for the user; then
// it is asked to end (its window's close button, SIGTERM, SIGINT, SIGHUP), ROUNDS times each
// (default 3). Prints, from the moment it was asked, when the relay had the share's "end", the
// refusal, the viewing session's "end" and each link's Close, and when the process was gone; then
// the same ends with a relay that answers nothing (links open, nothing read) and when the process
// was gone. Not a test: it only prints. Usage: program_end_bench [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "relay/test_relay.h"
#include "session/relay/relay_protocol.h"
#include "support/program_in_sessions.h"

namespace {

using namespace std::chrono_literals;
using varnolt::testing::first_in;
using varnolt::testing::ProgramEndCase;
using varnolt::testing::ProgramInSessions;
using varnolt::testing::TestRelay;
using Clock = std::chrono::steady_clock;
using Kind = TestRelay::Kind;

double ms_since(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string figure(const std::optional<TestRelay::Record>& r, Clock::time_point asked) {
  if (!r) return "   none";
  char text[32];
  std::snprintf(text, sizeof text, "%7.1f", ms_since(asked, r->at));
  return text;
}

// One end; false when the sessions did not open or the program did not end.
bool measure(const ProgramEndCase& c, bool silent) {
  ProgramInSessions p;
  const std::string opened = p.open_sessions();
  if (!opened.empty()) {
    std::fprintf(stderr, "%s: %s\n", c.name, opened.c_str());
    return false;
  }
  if (silent) p.relay.hold(true);
  const Clock::time_point asked = Clock::now();
  c.end(p);
  const auto status = p.program->wait(60s);
  const Clock::time_point gone = Clock::now();
  p.relay.hold(false);
  if (!status) {
    std::fprintf(stderr, "%s: the program did not end\n", c.name);
    return false;
  }
  if (silent) {
    std::printf("%-13s gone %7.1f ms (status %d)\n", c.name, ms_since(asked, gone), *status);
    return true;
  }
  const auto log = p.relay.log();
  std::printf(
      "%-13s share end %s  refusal %s  agent Close %s  view end %s  console Close %s  gone %7.1f ms\n", c.name,
      figure(first_in(log, p.agent, Kind::Text, varnolt::end_message(ProgramInSessions::kShared)), asked).c_str(),
      figure(first_in(log, p.agent, Kind::Text, varnolt::auth_response_message(false, ProgramInSessions::kWaiting)),
             asked)
          .c_str(),
      figure(first_in(log, p.agent, Kind::Close), asked).c_str(),
      figure(first_in(log, p.console, Kind::Text, varnolt::end_message(ProgramInSessions::kViewed)), asked).c_str(),
      figure(first_in(log, p.console, Kind::Close), asked).c_str(), ms_since(asked, gone));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  bool ok = true;
  for (const bool silent : {false, true}) {
    std::printf(silent ? "relay answers nothing (ms after the end was asked for):\n"
                       : "relay answers (ms after the end was asked for, at the relay):\n");
    for (const ProgramEndCase& c : varnolt::testing::program_end_cases())
      for (int i = 0; i < rounds; ++i) ok = measure(c, silent) && ok;
  }
  return ok ? 0 : 1;
}
