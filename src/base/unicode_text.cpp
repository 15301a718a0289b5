/*
 * Decodes strict UTF-8 one sequence at a time, and that step underlies validation, trimming,
 * counting, lossy repair and display filtering. Each caller walks the text with decode_one. Where
 * a sequence is malformed, the caller either stops or skips one byte, and the lossy and display
 * paths write U+FFFD in its place.
 */
#include "base/unicode_text.h"

#include <cstdint>
#include <optional>

namespace varnolt {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the sequence at the start of bytes; none when it is not well-formed UTF-8.
std::optional<Decoded> decode_one(std::string_view bytes) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = byte(0);
  // Callers pass non-empty text, because byte(0) is read without a size check.
  if (lead < 0x80) return Decoded{lead, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // The lead byte's class sets the sequence length, its payload bits and the smallest code point
  // that length may encode. Continuation bytes (10xxxxxx) and leads 0xF8 to 0xFF fall through to
  // none.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // A sequence cut off by the end of the text is refused.
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Example: C0 80 decodes to 0, which is below 0x80, so this overlong NUL is refused. ED A0 80
  // gives 0xD800, a surrogate, which is also refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Length of the valid UTF-8 sequence that ends at `end`.
std::size_t last_sequence_length(std::string_view text, std::size_t end) {
  // end must be at least 1. The loop walks back over continuation bytes to the nearest lead, so
  // for "é" (C3 A9) ending at 2 it returns 2.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode_one(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->length);
  }
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    auto d = decode_one(text);
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    const std::size_t length = last_sequence_length(text, text.size());
    auto d = decode_one(text.substr(text.size() - length));
    // The decoded length must equal the walked-back length, so a tail whose bytes do not form
    // exactly one sequence stops the trim instead of being removed.
    if (!d || d->length != length || !is_white_space(d->code_point)) break;
    text.remove_suffix(length);
  }
  return text;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that is not a continuation byte, so the count is exact only for valid input.
  for (char c : text) {
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode_one(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      out.append("\xEF\xBF\xBD");
      // Writes one U+FFFD per rejected byte, so a truncated E2 82 at the end becomes two
      // replacements.
      bytes.remove_prefix(1);
    }
  }
  return out;
}

std::string text_to_show(std::string_view text, std::size_t max_characters) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t kept = 0;
  while (!text.empty()) {
    const std::optional<Decoded> d = decode_one(text);
    const std::string_view character = d ? text.substr(0, d->length) : kReplacement;
    text.remove_prefix(d ? d->length : 1);
    // Control characters are dropped before counting, so they use none of the limit.
    if (d && is_control(d->code_point)) continue;
    // The ellipsis is added only when one more showable character exists; with max_characters 0,
    // any visible character yields just "…".
    if (kept == max_characters) return out + "…";
    out.append(character);
    ++kept;
  }
  return out;
}

}  // namespace varnolt
