/*
 * Pulls typed values out of a command's JSON arguments. It throws InvalidArgs, with a message
 * naming the command and the key, when a required key is missing or a present value has the wrong
 * type. The optional getters treat a missing key and null alike.
 */
#include "core/command_args.h"

namespace varnolt {
namespace {

using nlohmann::json;

std::string invalid(std::string_view command, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

const json* lookup(const json& args, std::string_view key) {
  // Arguments that are not an object behave as if every key were missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

const json& required(const json& args, std::string_view command, std::string_view key) {
  const json* v = lookup(args, key);
  // The message names the command and key twice: once in the prefix and again in the reason.
  if (!v)
    throw InvalidArgs(
        invalid(command, key, "command " + std::string(command) + " missing required key " + std::string(key)));
  return *v;
}

// Example: arg_bool on {"x":1} throws "invalid args `x` for command `c`: invalid type: number,
// expected a boolean".
[[noreturn]] void wrong_type(std::string_view command, std::string_view key, const json& v, std::string_view expected) {
  throw InvalidArgs(
      invalid(command, key, "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected)));
}

}  // namespace

bool arg_bool(const json& args, std::string_view command, std::string_view key) {
  const json& v = required(args, command, key);
  if (!v.is_boolean()) wrong_type(command, key, v, "a boolean");
  return v.get<bool>();
}

std::string arg_string(const json& args, std::string_view command, std::string_view key) {
  const json& v = required(args, command, key);
  if (!v.is_string()) wrong_type(command, key, v, "a string");
  return v.get<std::string>();
}

std::optional<std::string> arg_opt_string(const json& args, std::string_view command, std::string_view key) {
  const json* v = lookup(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_type(command, key, *v, "a string");
  return v->get<std::string>();
}

std::optional<double> arg_opt_number(const json& args, std::string_view command, std::string_view key) {
  const json* v = lookup(args, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) wrong_type(command, key, *v, "a number");
  // Any JSON number, integer or float, is converted to double, so very large integers lose
  // precision.
  return v->get<double>();
}

}  // namespace varnolt
