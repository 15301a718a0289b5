// The real program's end, by its window's close button and by each signal that asks a process to
// end, while it views another device, shares its screen and a request waits for the user: the
// relay hears the end of each session and a Close on each link before the process is gone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "relay/test_relay.h"
#include "session/relay/relay_protocol.h"
#include "support/program_in_sessions.h"

namespace varnolt {
namespace {

using namespace std::chrono_literals;
using testing::first_in;
using testing::ProgramEndCase;
using testing::ProgramInSessions;
using testing::TestRelay;
using Kind = TestRelay::Kind;

class ProgramEnd : public ::testing::TestWithParam<ProgramEndCase> {};

TEST_P(ProgramEnd, TellsTheRelayOfEverySessionAndClosesItsLinksBeforeItIsGone) {
  ProgramInSessions p;
  const std::string opened = p.open_sessions();
  ASSERT_EQ(opened, "") << p.stderr_text();

  GetParam().end(p);
  // Generous: the end itself waits for the relay no longer than about a second.
  ASSERT_EQ(p.program->wait(60s), 0) << p.stderr_text();

  // All of it is in the relay's record by the time the process is gone.
  const auto log = p.relay.log();
  std::string sent;
  for (const std::string& text : testing::texts_of(log, p.agent, TestRelay::Direction::In)) sent += text + "\n";
  SCOPED_TRACE("the agent sent:\n" + sent + "stderr:\n" + p.stderr_text());
  const auto share_end = first_in(log, p.agent, Kind::Text, end_message(ProgramInSessions::kShared));
  const auto refusal = first_in(log, p.agent, Kind::Text, auth_response_message(false, ProgramInSessions::kWaiting));
  const auto agent_close = first_in(log, p.agent, Kind::Close);
  ASSERT_TRUE(share_end) << "no end for the share";
  ASSERT_TRUE(refusal) << "the waiting request was not refused";
  ASSERT_TRUE(agent_close) << "no Close on the agent's link";
  EXPECT_LT(share_end->at, agent_close->at);
  EXPECT_LT(refusal->at, agent_close->at);

  const auto view_end = first_in(log, p.console, Kind::Text, end_message(ProgramInSessions::kViewed));
  const auto console_close = first_in(log, p.console, Kind::Close);
  ASSERT_TRUE(view_end) << "no end for the viewing session";
  ASSERT_TRUE(console_close) << "no Close on the console's link";
  EXPECT_LT(view_end->at, console_close->at);

  // The agent does not connect again as the program ends.
  int agent_links = 0;
  for (const auto& r : log) agent_links += r.role == TestRelay::Role::Agent && r.kind == Kind::Opened;
  EXPECT_EQ(agent_links, 1);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramEnd, ::testing::ValuesIn(testing::program_end_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnolt
