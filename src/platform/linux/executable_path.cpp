#include "platform/executable_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "platform/linux/running_executable.h"

namespace varnolt {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string running_executable_path(const std::string& link_target, dev_t running_device, ino_t running_inode) {
  if (link_target.empty()) return {};
  struct stat info {};
  if (::stat(link_target.c_str(), &info) == 0 && info.st_dev == running_device && info.st_ino == running_inode) {
    return link_target;
  }
  // The running file was replaced or removed: the kernel names it "<path> (deleted)". What
  // starts from that path now (an upgrade put there) is the program; nothing there, none.
  if (!link_target.ends_with(kDeletedSuffix)) return is_executable_file(link_target) ? link_target : std::string();
  const std::string path = link_target.substr(0, link_target.size() - kDeletedSuffix.size());
  return is_executable_file(path) ? path : std::string();
}

std::string executable_path() {
  std::error_code error;
  const std::filesystem::path link = std::filesystem::read_symlink("/proc/self/exe", error);
  struct stat running {};
  if (error || ::stat("/proc/self/exe", &running) != 0) return {};
  return running_executable_path(link.string(), running.st_dev, running.st_ino);
}

}  // namespace varnolt
