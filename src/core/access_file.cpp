#include "core/access_file.h"

#include <ostream>

#include <nlohmann/json.hpp>

#include "base/unicode_text.h"
#include "core/user_files.h"

namespace varnolt {
namespace {

using nlohmann::json;

// Walks the parse events, keeping only what the record needs; values below the top level
// are parsed (so they must be valid JSON) but never stored.
class AccessFileReader : public nlohmann::json_sax<json> {
 public:
  std::optional<AccessFile> result() const {
    if (!complete_ || !salt_ || !hash_) return std::nullopt;
    return AccessFile{*salt_, *hash_};
  }

  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  bool number_integer(number_integer_t) override { return scalar(); }
  bool number_unsigned(number_unsigned_t) override { return scalar(); }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    if (depth_ != 1) return depth_ > 1;
    if (top_ == Top::Array) {
      if (elements_ == 0)
        salt_ = value;
      else if (elements_ == 1)
        hash_ = value;
      else
        return false;
      ++elements_;
      return true;
    }
    return store(value);
  }

  bool start_object(std::size_t) override { return open(Top::Object); }
  bool start_array(std::size_t) override { return open(Top::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    if (name == "salt") {
      if (salt_) return false;
      target_ = &salt_;
    } else if (name == "hash") {
      if (hash_) return false;
      target_ = &hash_;
    } else {
      target_ = nullptr;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Top { None, Object, Array };

  // A value that is not a string: fine below the top level or as a skipped member.
  bool scalar() {
    if (depth_ == 0 || (depth_ == 1 && top_ == Top::Array)) return false;
    return depth_ > 1 || target_ == nullptr;
  }
  bool store(const std::string& value) {
    if (target_) *target_ = value;
    return true;
  }
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !scalar()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    if (--depth_ == 0) complete_ = top_ == Top::Object || elements_ == 2;
    return true;
  }

  int depth_ = 0;
  Top top_ = Top::None;
  std::optional<std::string>* target_ = nullptr;
  std::optional<std::string> salt_;
  std::optional<std::string> hash_;
  int elements_ = 0;
  bool complete_ = false;
};

}  // namespace

std::optional<AccessFile> parse_access_file(std::string_view text) {
  // The JSON library skips a byte-order mark and takes a NUL byte for the end of the input;
  // JSON text holds neither (a NUL in a string is escaped).
  if (!is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  AccessFileReader reader;
  try {
    if (!json::sax_parse(text, &reader, json::input_format_t::json, true)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return reader.result();
}

std::optional<AccessFile> read_access_file() {
  auto bytes = read_per_user_file(access_file_path());
  if (!bytes) return std::nullopt;
  return parse_access_file(*bytes);
}

std::ostream& operator<<(std::ostream& out, const AccessFile& file) { return out << access_file_text(file); }

std::string access_file_text(const AccessFile& file) {
  nlohmann::ordered_json record;
  record["salt"] = file.salt;
  record["hash"] = file.hash;
  return record.dump();
}

}  // namespace varnolt
