#include "session/agent/technician_name.h"

#include <cstdint>

#include "base/unicode_text.h"

namespace varnolt {
namespace {

// Length of the UTF-8 sequence that starts with `lead`, in valid UTF-8.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

// U+0000 … U+001F, U+007F and U+0080 … U+009F.
bool is_control(std::string_view character) {
  const auto lead = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return lead < 0x20 || lead == 0x7F;
  return character.size() == 2 && lead == 0xC2 && static_cast<std::uint8_t>(character[1]) < 0xA0;
}

}  // namespace

std::string technician_name_to_show(std::string_view name) {
  const std::string text = to_utf8_lossy(name);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = sequence_length(static_cast<std::uint8_t>(text[at]));
    const std::string_view character(text.data() + at, length);
    at += length;
    if (is_control(character)) continue;
    if (kept == kMaxTechnicianChars) return out + "…";
    out.append(character);
    ++kept;
  }
  return out;
}

}  // namespace varnolt
