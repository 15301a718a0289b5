#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// The stored form of the access password (access.json): base64 salt and base64 SHA-256 digest.
struct AccessFile {
  std::string salt;
  std::string hash;
  bool operator==(const AccessFile&) const = default;
};

std::ostream& operator<<(std::ostream& out, const AccessFile& file);

// Reads an AccessFile from JSON text: an object with string members salt and hash in any
// order (other members skipped, salt or hash twice refused), or an array of exactly two
// strings. None for anything else, text after the value included.
std::optional<AccessFile> parse_access_file(std::string_view text);

// access.json read again on every call; none when missing, not UTF-8 or invalid, and when
// another user can have written it or its folder.
std::optional<AccessFile> read_access_file();

// The file's exact text: {"salt":"…","hash":"…"} with nothing else.
std::string access_file_text(const AccessFile& file);

}  // namespace varnolt
