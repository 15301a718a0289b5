#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt {

// The bound for the program's own small files in the user's folders (a token, a URL, a key).
inline constexpr std::size_t kUserFileMaxBytes = 64 * 1024;

// The system calls behind the writing helpers below, which take them as their last argument.
// Tests pass a subclass that records or fails calls; everything else the system's own.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual int mkostemp(char* name_template, int flags);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int link(const char* from, const char* to);
  virtual int unlink(const char* path);
};

FileCalls& system_file_calls();

// The whole content of a regular file of at most max_bytes; none on any error and for a larger
// file (which is never read past the bound, whatever size it claims).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);
// The same for a file that the caller has opened for reading (and still owns).
std::optional<std::string> read_open_file(int fd, std::size_t max_bytes);

// Replaces the file's content with bytes without ever leaving it partly written: the bytes go
// to a new file (mode 0600) in the same folder, which is then renamed over the path, and the
// folder is synced so that the change survives a power cut. On failure the old file is
// untouched and the error is returned. Temporary files that a killed write of the same path
// left behind are removed first.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes,
                             FileCalls& calls = system_file_calls());

// Creates the file with bytes (mode 0600) only if nothing is at the path yet; the file appears
// whole or not at all, and the folder is synced. An existing file is kept and gives
// std::errc::file_exists.
std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view bytes,
                                        FileCalls& calls = system_file_calls());

// Removes the file and syncs its folder, so that it cannot come back after a crash. A missing
// file gives std::errc::no_such_file_or_directory.
std::error_code remove_file(const std::filesystem::path& path, FileCalls& calls = system_file_calls());

}  // namespace varnolt
