// The base64 decoder against a character-by-character reference, and the encoder against the
// decoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base64.h"

namespace {

int sextet(char c) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto at = alphabet.find(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Canonical form only: groups of four, "=" only as the last one or two characters of the last
// group, no bits left over in the character before the padding.
std::optional<std::vector<std::uint8_t>> reference_decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (c == '=' && last && i >= 2) {
        ++padding;
        v[i] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after "="
      v[i] = sextet(c);
      if (v[i] < 0) return std::nullopt;
    }
    if (padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    const std::uint32_t word = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(word >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(word));
  }
  return out;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto decoded = varnolt::base64_decode(text);
  const auto expected = reference_decode(text);
  check(decoded.has_value() == expected.has_value());
  if (decoded) {
    check(*decoded == *expected);
    check(varnolt::base64_encode(std::span<const std::uint8_t>(*decoded)) == text);
  }

  // The same bytes as data: encoded, they decode back.
  const auto back = varnolt::base64_decode(varnolt::base64_encode(std::span<const std::uint8_t>(data, size)));
  check(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data));
  return 0;
}
