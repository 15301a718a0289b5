// The access.json reader against nlohmann's own parser: the record is read exactly when the
// text is one JSON value that is an object with string members salt and hash, each once, or an
// array of exactly two strings; a record that is read writes out and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/access_file.h"

namespace {

using nlohmann::json;

std::optional<varnolt::AccessFile> reference_read(const std::string& text) {
  std::map<std::string, int> top_keys;
  const json::parser_callback_t count_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) ++top_keys[parsed.get<std::string>()];
    return true;
  };
  // nlohmann skips a leading byte-order mark and stops reading at a NUL byte; JSON text has
  // neither (a NUL inside a string must be escaped), so both make the file invalid.
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string::npos) return std::nullopt;
  json value;
  try {
    value = json::parse(text, count_keys);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (value.is_array()) {
    if (value.size() != 2 || !value[0].is_string() || !value[1].is_string()) return std::nullopt;
    return varnolt::AccessFile{value[0].get<std::string>(), value[1].get<std::string>()};
  }
  if (!value.is_object() || top_keys["salt"] != 1 || top_keys["hash"] != 1) return std::nullopt;
  if (!value["salt"].is_string() || !value["hash"].is_string()) return std::nullopt;
  return varnolt::AccessFile{value["salt"].get<std::string>(), value["hash"].get<std::string>()};
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto read = varnolt::parse_access_file(text);
  const auto expected = reference_read(text);
  check(read.has_value() == expected.has_value());
  if (!read) return 0;
  check(*read == *expected);
  check(varnolt::parse_access_file(varnolt::access_file_text(*read)) == read);
  return 0;
}
