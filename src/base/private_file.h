#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace varnolt {

// True for a file or folder that only the current user can have written: owned by the
// effective user, writable neither by its group nor by others.
bool written_only_by_user(const struct stat& info);

// The content of a file that only the current user can have written, in a folder that only the
// user can change: a regular file of at most max_bytes, not a symbolic link. None when it is
// missing or cannot be read; none as well when it fails the test, and then standard error
// hears why, once per file and reason: the file counts as absent.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates the folder, and every missing folder above it, with mode 0700 whatever the umask.
// Folders that exist already are left as they are; an error names the first step that failed.
std::error_code make_private_folder(const std::filesystem::path& folder);

}  // namespace varnolt
