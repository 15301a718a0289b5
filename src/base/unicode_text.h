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

}  // namespace varnolt
