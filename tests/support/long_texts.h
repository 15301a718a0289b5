#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt::testing {

// A text that the relay sends, and what the page is to be shown of it when texts are cut after
// `limit` characters.
struct LongTextCase {
  std::string name;
  std::string sent, shown;
};

inline std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Controls, the limit exactly, one past it, a multi-byte character at the cut, a huge text.
inline std::vector<LongTextCase> long_text_cases(std::size_t limit) {
  const std::string a = repeat("a", limit - 1);
  return {
      {"control characters go", "Fim\r\n\tda\x1b[2J sess\xc3\xa3o\x7f\xc2\x85", "Fimda[2J sessão"},
      {"the limit exactly", repeat("r", limit), repeat("r", limit)},
      {"one past the limit", repeat("r", limit + 1), repeat("r", limit) + "…"},
      {"a two-byte character at the cut", a + "ção", a + "ç…"},
      {"a four-byte character at the cut", a + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80", a + "\xf0\x9f\x98\x80…"},
      {"controls do not count", repeat("r", limit) + "\n\n", repeat("r", limit)},
      {"1 MiB", repeat("r", 1 << 20), repeat("r", limit) + "…"},
  };
}

}  // namespace varnolt::testing
