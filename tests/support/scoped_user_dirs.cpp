/*
 * Gives a test a temporary root under the system temp folder and points HOME and the XDG folders
 * into it. set_env saves a variable's earlier value the first time it touches that variable, so
 * the destructor can restore or unset it. write_file and read_file are helpers for the files a
 * test puts there.
 */
#include "support/scoped_user_dirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace varnolt::testing {

ScopedUserDirs::ScopedUserDirs() {
  std::string pattern = (std::filesystem::temp_directory_path() / "varnolt-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the path of the folder it made.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  set_env("HOME", (root_ / "home").string());
  set_env("XDG_CONFIG_HOME", config_home().string());
  set_env("XDG_DATA_HOME", data_home().string());
  // Unset, so a value from the test's own environment cannot reach the program.
  set_env("VARNOLT_WS_BASE", std::nullopt);
}

ScopedUserDirs::~ScopedUserDirs() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ignored;
  // Folders a test made read-only must be writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ignored);
  }
  std::filesystem::remove_all(root_, ignored);
}

void ScopedUserDirs::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Only the first value is saved, so setting a variable twice still restores what it held before
  // this object.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // Whatever the umask, what this makes only its owner can write: the program reads nothing else.
  constexpr auto kShared = std::filesystem::perms::group_write | std::filesystem::perms::others_write;
  std::vector<std::filesystem::path> made;
  // Collects each missing ancestor, nearest first: for a/b/c/f with only a present, made holds
  // a/b/c, then a/b.
  for (auto folder = path.parent_path(); !folder.empty() && !std::filesystem::exists(folder);
       folder = folder.parent_path()) {
    made.push_back(folder);
  }
  std::filesystem::create_directories(path.parent_path());
  // Only folders this call created lose group and others write; folders that already existed keep
  // their permissions.
  for (const auto& folder : made) std::filesystem::permissions(folder, kShared, std::filesystem::perm_options::remove);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Checked after writing, so this catches both a failed open and a failed write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(path, kShared, std::filesystem::perm_options::remove);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace varnolt::testing
