#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace varnolt {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the error of close itself.
  int close() {
    const int result = fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
    return result;
  }

 private:
  int fd_;
};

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

// Writes bytes to a new, uniquely named file in the folder of path and flushes it to disk.
std::error_code write_temp_beside(const std::filesystem::path& path, std::string_view bytes, std::string& temp) {
  temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  FileDescriptor fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return last_error();
  std::error_code error = write_all(fd.get(), bytes);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (fd.close() != 0 && !error) error = last_error();
  if (error) ::unlink(temp.c_str());
  return error;
}

}  // namespace

std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::nullopt;
  try {
    std::string content;
    char buffer[65536];
    for (;;) {
      // One byte past the bound tells a file that grew since fstat from one that fits exactly.
      const std::size_t wanted = std::min(sizeof buffer, max_bytes - content.size() + 1);
      const ssize_t n = ::read(fd.get(), buffer, wanted);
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

std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp;
  std::error_code error = write_temp_beside(path, bytes, temp);
  if (error) return error;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    error = last_error();
    ::unlink(temp.c_str());
  }
  return error;
}

std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp;
  std::error_code error = write_temp_beside(path, bytes, temp);
  if (error) return error;
  // link() never replaces an existing file.
  if (::link(temp.c_str(), path.c_str()) != 0) error = last_error();
  ::unlink(temp.c_str());
  return error;
}

}  // namespace varnolt
