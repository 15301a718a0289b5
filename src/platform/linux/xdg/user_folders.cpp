#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace varnolt {
namespace {

std::optional<std::filesystem::path> absolute_variable(const char* variable) {
  if (const char* value = std::getenv(variable); value && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

std::optional<std::filesystem::path> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> base_dir(const char* variable, std::string_view under_home) {
  if (auto value = absolute_variable(variable)) return value;
  if (auto home = user_home()) return *home / under_home;
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_home() {
  if (auto home = absolute_variable("HOME")) return home;
  return home_from_user_database();
}

std::optional<std::filesystem::path> user_config_home() { return base_dir("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> user_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> user_cache_home() { return base_dir("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> varnolt_user_folder() {
  if (auto base = user_config_home()) return *base / "varnolt";
  return std::nullopt;
}

}  // namespace varnolt
