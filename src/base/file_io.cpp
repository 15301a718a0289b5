#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/file_descriptor.h"

namespace varnolt {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// ".<name>." followed by the six letters and digits that mkostemp puts in place of "XXXXXX".
constexpr std::string_view kTempSuffix = ".XXXXXX";

bool is_temp_of(const std::string& candidate, const std::string& name) {
  const std::string prefix = "." + name + ".";
  if (candidate.size() != prefix.size() + kTempSuffix.size() - 1 || !candidate.starts_with(prefix)) return false;
  return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Temporary files of earlier writes of path that were killed between creating and renaming.
void remove_stale_temps(const std::filesystem::path& path, FileCalls& calls) {
  const std::string name = path.filename().string();
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder_of(path), error), end; !error && it != end; it.increment(error)) {
    if (is_temp_of(it->path().filename().string(), name)) calls.unlink(it->path().c_str());
  }
}

// Flushes the folder's entries, so that a rename or a removal in it survives a power cut.
std::error_code sync_folder(const std::filesystem::path& path, FileCalls& calls) {
  const int fd = calls.open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return last_error();
  std::error_code error;
  if (calls.fsync(fd) != 0) error = last_error();
  calls.close(fd);
  return error;
}

// Writes bytes to a new, uniquely named file in the folder of path and flushes it to disk.
std::error_code write_temp_beside(const std::filesystem::path& path, std::string_view bytes, std::string& temp,
                                  FileCalls& calls) {
  remove_stale_temps(path, calls);
  temp = (folder_of(path) / ("." + path.filename().string() + std::string(kTempSuffix))).string();
  const int fd = calls.mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, bytes);
  if (!error && calls.fsync(fd) != 0) error = last_error();
  if (calls.close(fd) != 0 && !error) error = last_error();
  if (error) calls.unlink(temp.c_str());
  return error;
}

}  // namespace

int FileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int FileCalls::mkostemp(char* name_template, int flags) { return ::mkostemp(name_template, flags); }
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::close(int fd) { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::link(const char* from, const char* to) { return ::link(from, to); }
int FileCalls::unlink(const char* path) { return ::unlink(path); }

FileCalls& system_file_calls() {
  static FileCalls calls;
  return calls;
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  return read_open_file(fd.get(), max_bytes);
}

std::optional<std::string> read_open_file(int fd, std::size_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::nullopt;
  try {
    std::string content;
    char buffer[65536];
    for (;;) {
      // One byte past the bound tells a file that grew since fstat from one that fits exactly.
      const std::size_t wanted = std::min(sizeof buffer, max_bytes - content.size() + 1);
      const ssize_t n = ::read(fd, buffer, wanted);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) return content;
      if (static_cast<std::size_t>(n) > max_bytes - content.size()) return std::nullopt;
      content.append(buffer, static_cast<std::size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes, FileCalls& calls) {
  std::string temp;
  if (std::error_code error = write_temp_beside(path, bytes, temp, calls)) return error;
  if (calls.rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    calls.unlink(temp.c_str());
    return error;
  }
  return sync_folder(path, calls);
}

std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view bytes, FileCalls& calls) {
  std::string temp;
  if (std::error_code error = write_temp_beside(path, bytes, temp, calls)) return error;
  // link() never replaces an existing file.
  const std::error_code linked = calls.link(temp.c_str(), path.c_str()) == 0 ? std::error_code() : last_error();
  calls.unlink(temp.c_str());
  if (linked) return linked;
  return sync_folder(path, calls);
}

std::error_code remove_file(const std::filesystem::path& path, FileCalls& calls) {
  if (calls.unlink(path.c_str()) != 0) return last_error();
  return sync_folder(path, calls);
}

}  // namespace varnolt
