#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varnolt {

// A missing or mistyped command argument; what() is the shell's invalid-arguments text.
class InvalidArgs : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Readers of one argument of a command call. Required ones throw InvalidArgs when the key is
// missing or the value has another JSON type (null included); optional ones accept missing or null.
bool arg_bool(const nlohmann::json& args, std::string_view command, std::string_view key);
std::string arg_string(const nlohmann::json& args, std::string_view command, std::string_view key);
std::optional<std::string> arg_opt_string(const nlohmann::json& args, std::string_view command, std::string_view key);
std::optional<double> arg_opt_number(const nlohmann::json& args, std::string_view command, std::string_view key);

}  // namespace varnolt
