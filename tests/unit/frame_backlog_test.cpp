/*
 * Tests FrameBacklog with a limit of two unhandled items by replaying step strings and collecting
 * each admit result as '1' or '0'. The cases show that when a frame finds no room, later non-IDR
 * frames stay refused until an IDR is admitted. Keepalives count toward the limit but never start
 * that wait. has_idr_slice is checked on short Annex-B byte strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "session/console/frame_backlog.h"

namespace varnolt {
namespace {

using namespace std::string_literals;

struct BacklogCase {
  const char* name;
  const char* steps;     // I: an IDR frame arrives, P: another frame, k: a keepalive, h: the page handles one
  const char* admitted;  // per arriving frame or keepalive: 1 goes to the page, 0 is dropped
};

class FrameBacklogSteps : public ::testing::TestWithParam<BacklogCase> {};

TEST_P(FrameBacklogSteps, DropsFromAnOverflowUpToTheNextIdr) {
  // Limit 2: in "IPPhPhP" the second P finds two in flight and is dropped, and the last two P
  // frames stay dropped even after h frees room.
  FrameBacklog backlog(2);
  std::string admitted;
  for (const char* s = GetParam().steps; *s; ++s) {
    if (*s == 'h') {
      backlog.handled();
    } else {
      admitted += (*s == 'k' ? backlog.admit_notice() : backlog.admit(*s == 'I')) ? '1' : '0';
    }
    // Checked after every step, so a handled() with nothing in flight must not leave the count
    // wrong.
    EXPECT_LE(backlog.in_flight(), 2u);
  }
  EXPECT_EQ(admitted, GetParam().admitted);
}

INSTANTIATE_TEST_SUITE_P(Steps, FrameBacklogSteps,
                         ::testing::Values(BacklogCase{"WithinTheLimitEverythingPasses", "IPhhPPhP", "11111"},
                                           BacklogCase{"NoIdrNeededBeforeAnyOverflow", "PPhP", "111"},
                                           BacklogCase{"OverflowDropsTheRestOfTheGroup", "IPPhPhP", "11000"},
                                           BacklogCase{"TheNextIdrResumes", "IPPhhPIPP", "1100110"},
                                           BacklogCase{"AnIdrThatFindsItFullIsDroppedToo", "IPPIhPIP", "1100010"},
                                           BacklogCase{"HandledWithNothingInFlightIsIgnored", "hhIPP", "110"},
                                           BacklogCase{"KeepalivesFillTheLimitToo", "kkkhkI", "11010"},
                                           BacklogCase{"ADroppedKeepaliveDropsNoFrame", "IPkhP", "1101"},
                                           BacklogCase{"KeepalivesPassWhileFramesWaitForAnIdr", "IPPhkhI", "11011"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The NAL type is the low five bits of the byte after a start code, so a 0x65 that follows other
// slice data, or that has no start code before it, does not count.
TEST(HasIdrSlice, FindsNalType5AfterAStartCode) {
  const struct {
    std::string stream;
    bool idr;
  } cases[] = {
      {"\x00\x00\x00\x01\x65\x88"s, true},
      {"\x00\x00\x01\x67\x42\x00\x00\x01\x68\xce\x00\x00\x01\x25\x88"s, true},  // SPS, PPS, IDR (ref_idc 1)
      {"\x00\x00\x00\x01\x41\x9a\x65"s, false},                                 // a P slice; 0x65 is data
      {"\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x41\x9a"s, false},
      {"\x65\x88"s, false},
      {"\x00\x00\x01"s, false},
      {""s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_idr_slice(c.stream), c.idr) << ::testing::PrintToString(c.stream);
}

}  // namespace
}  // namespace varnolt
