#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnolt {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends of valid UTF-8 text.
// U+FEFF (byte-order mark) is not white space.
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalar_values(std::string_view text);

// Valid UTF-8 stays as it is; each invalid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// A stranger's text made fit to show: control characters (U+0000 … U+001F, U+007F … U+009F)
// removed, invalid UTF-8 as U+FFFD, at most max_characters characters, then "…" when there were
// more. Stops reading at the first character past the limit.
std::string text_to_show(std::string_view text, std::size_t max_characters);

}  // namespace varnolt
