#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace varnolt::testing {

// A fresh temporary home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into it
// (and VARNOLT_WS_BASE is unset) until destruction, which restores them and deletes the folder.
class ScopedUserDirs {
 public:
  ScopedUserDirs();
  ~ScopedUserDirs();
  ScopedUserDirs(const ScopedUserDirs&) = delete;
  ScopedUserDirs& operator=(const ScopedUserDirs&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path varnolt_folder() const { return config_home() / "varnolt"; }

  // Sets (or with none, unsets) a variable until destruction.
  void set_env(const std::string& name, const std::optional<std::string>& value);

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes bytes as the whole file, creating its folder; neither is left writable by group or others.
void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace varnolt::testing
