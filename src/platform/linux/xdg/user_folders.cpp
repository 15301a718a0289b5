#include "platform/user_folders.h"

#include <cstdlib>
#include <string_view>

namespace varnolt {
namespace {

std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view under_home) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  if (const char* home = std::getenv("HOME"); home && home[0] != '\0') return std::filesystem::path(home) / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }

}  // namespace varnolt
