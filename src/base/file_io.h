#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt {

// The bound for the program's own small files in the user's folders (a token, a URL, a key).
inline constexpr std::size_t kUserFileMaxBytes = 64 * 1024;

// The whole content of a regular file of at most max_bytes; none on any error and for a larger
// file (which is never read past the bound, whatever size it claims).
std::optional<std::string> read_file_bytes(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the file's content with bytes without ever leaving it partly written: the bytes go
// to a new file (mode 0600) in the same folder, which is then renamed over the path. On failure
// the old file is untouched and the error is returned.
std::error_code replace_file(const std::filesystem::path& path, std::string_view bytes);

// Creates the file with bytes (mode 0600) only if nothing is at the path yet; the file appears
// whole or not at all. An existing file is kept and gives std::errc::file_exists.
std::error_code create_file_exclusively(const std::filesystem::path& path, std::string_view bytes);

}  // namespace varnolt
