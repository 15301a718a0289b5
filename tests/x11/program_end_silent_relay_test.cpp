// The real program's end, by its window's close button and by each signal that asks a process to
// end, with its sessions open on a relay that has stopped answering (its links open, nothing
// read): the program still ends.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/program_in_sessions.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using testing::ProgramEndCase;
using testing::ProgramInSessions;

class ProgramEndOnSilentRelay : public ::testing::TestWithParam<ProgramEndCase> {};

TEST_P(ProgramEndOnSilentRelay, EndsAllTheSame) {
  ProgramInSessions p;
  const std::string opened = p.open_sessions();
  ASSERT_EQ(opened, "") << p.stderr_text();

  p.relay.hold(true);
  GetParam().end(p);
  // Generous: the end waits for the relay no longer than about a second.
  EXPECT_EQ(p.program->wait(60s), 0) << p.stderr_text();
  p.relay.hold(false);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEndOnSilentRelay, ::testing::ValuesIn(testing::program_end_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnolt
