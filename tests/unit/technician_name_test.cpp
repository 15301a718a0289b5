/*
 * Checks technician_name_to_show against a table. Control characters, including DEL and the C1
 * range, are removed and do not count toward the length. Names longer than 64 characters keep
 * their first 64 and gain an ellipsis, and invalid UTF-8 becomes U+FFFD.
 */
#include <gtest/gtest.h>

#include "session/agent/technician_name.h"

namespace varnolt {
namespace {

TEST(TechnicianName, ControlCharactersGoAndLongNamesEndInAnEllipsis) {
  // The limit counts characters, not bytes: ç and ã take two bytes each, so 60 + 4 characters make
  // 66 bytes.
  const std::string ana64 = std::string(60, 'a') + "ção!";  // 64 characters, 66 bytes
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

}  // namespace
}  // namespace varnolt
