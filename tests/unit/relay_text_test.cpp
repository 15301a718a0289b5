/*
 * Checks the display sanitizers in relay_text. Control characters (C0, DEL and C1) are removed and
 * do not count. Invalid bytes become U+FFFD and count as one character each. Longer texts are cut
 * by characters, not bytes, and end in "…": 64 characters for technician names and
 * kMaxRelayTextChars for other texts. relay_value_to_show applies the same rule to strings, passes
 * numbers, booleans and null through, and turns arrays and objects into null.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/relay/relay_text.h"
#include "support/long_texts.h"

namespace varnolt {
namespace {

using nlohmann::json;
using testing::repeat;

TEST(RelayText, TechnicianNameLosesControlsAndEndsInAnEllipsisAfter64Characters) {
  // The 60 a's plus ç, ã, o and ! make 64 characters; ç and ã take two bytes each, giving 66
  // bytes.
  const std::string ana64 = std::string(60, 'a') + "ção!";  // 64 characters, 66 bytes
  // In "\x1b[2J" only the ESC is a control, so "[2J" stays; a 64-character name followed by
  // controls needs no ellipsis.
  const struct {
    const char* name;
    std::string in, shown;
  } cases[] = {
      {"a plain name", "Ana Souza", "Ana Souza"},
      {"line breaks, tabs, escape, DEL and C1 controls", "Ana\r\n\tSou\x1b[2Jza\x7f\xc2\x85\xc2\x9f", "AnaSou[2Jza"},
      {"64 characters stay whole", ana64, ana64},
      {"the 65th character becomes the ellipsis", ana64 + "x", ana64 + "…"},
      {"3,200 characters", std::string(3200, 'T'), std::string(64, 'T') + "…"},
      {"controls do not count", std::string(64, 'b') + "\n\n", std::string(64, 'b')},
      {"U+00A0 is not a control",
       "a\xc2\xa0"
       "b",
       "a\xc2\xa0"
       "b"},
      {"invalid UTF-8 shows as U+FFFD",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(technician_name_to_show(c.in), c.shown) << c.name;
}

TEST(RelayText, OtherTextsEndInAnEllipsisAfter200Characters) {
  const std::string a199(199, 'a');
  std::vector<testing::LongTextCase> cases = testing::long_text_cases(kMaxRelayTextChars);
  // These cases are added to the shared long-text set: three-byte characters count once each,
  // controls around the cut are dropped first, and a truncated sequence "\xe2\x82" yields one
  // U+FFFD per byte.
  cases.insert(cases.end(),
               {
                   {"200 three-byte characters", repeat("€", 200), repeat("€", 200)},
                   {"201 three-byte characters", repeat("€", 201), repeat("€", 200) + "…"},
                   {"controls on both sides of the cut",
                    "\n" + repeat("r", 100) + "\t\x1b\xc2\x9b" + repeat("r", 100) + "\r\nx", repeat("r", 200) + "…"},
                   {"an invalid byte is one character", a199 + "\xff\xfe", a199 + "\xef\xbf\xbd…"},
                   {"a sequence cut short", "fim\xe2\x82", "fim\xef\xbf\xbd\xef\xbf\xbd"},
               });
  for (const auto& c : cases) EXPECT_EQ(relay_text_to_show(c.sent), c.shown) << c.name;
}

TEST(RelayText, MembersOfAnyTypeKeepWhatThePageCanShow) {
  const struct {
    const char* name;
    json in, shown;
  } cases[] = {
      {"a text", "pc-ana", "pc-ana"},
      {"a long text", std::string(300, 'h'), std::string(200, 'h') + "…"},
      {"a text with controls", "pc\n-ana\x07", "pc-ana"},
      {"a number", 42, 42},
      {"a bool", true, true},
      {"null", nullptr, nullptr},
      {"an array", json::array({std::string(1000, 'x'), 1}), nullptr},
      {"an object", {{"name", "x"}}, nullptr},
  };
  // Containers become null rather than being shortened, so even an array holding a long string
  // shows nothing.
  for (const auto& c : cases) EXPECT_EQ(relay_value_to_show(c.in), c.shown) << c.name;
}

}  // namespace
}  // namespace varnolt
