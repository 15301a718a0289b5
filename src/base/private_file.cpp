#include "base/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/file_descriptor.h"
#include "base/file_io.h"
#include "base/warn_once.h"

namespace varnolt {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

void refuse(const std::filesystem::path& path, std::string_view reason) {
  warn_once("varnolt: ignoring " + path.string() + ": " + std::string(reason));
}

// Why another user can have written the file, or none.
const char* why_not_private(const struct stat& file, const struct stat& folder) {
  if (file.st_uid != ::geteuid()) return "it belongs to another user";
  if (!written_only_by_user(file)) return "its group or other users can write to it";
  if (folder.st_uid != ::geteuid()) return "its folder belongs to another user";
  if (!written_only_by_user(folder)) return "its group or other users can write to its folder";
  return nullptr;
}

}  // namespace

bool written_only_by_user(const struct stat& info) {
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  // The folder stays open, so the file below is looked up in the folder that was checked.
  FileDescriptor folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd.valid()) return std::nullopt;
  FileDescriptor fd(::openat(folder_fd.get(), path.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) refuse(path, "it is a symbolic link");
    return std::nullopt;
  }
  struct stat file {};
  struct stat parent {};
  if (::fstat(fd.get(), &file) != 0 || !S_ISREG(file.st_mode) || ::fstat(folder_fd.get(), &parent) != 0) {
    return std::nullopt;
  }
  if (const char* reason = why_not_private(file, parent)) {
    refuse(path, reason);
    return std::nullopt;
  }
  return read_open_file(fd.get(), max_bytes);
}

std::error_code make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::path step;
  for (const auto& part : folder) {
    step /= part;
    if (::mkdir(step.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return last_error();
    }
    // mkdir's mode passed through the umask; this one does not.
    FileDescriptor made(::open(step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!made.valid() || ::fchmod(made.get(), 0700) != 0) return last_error();
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace varnolt
