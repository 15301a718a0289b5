#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnolt {

// The XDG autostart entry that starts the program at login:
// <XDG config home>/autostart/varnolt.desktop. None without a config home.
std::optional<std::filesystem::path> autostart_entry_path();

// True when a file of that name exists, whoever wrote it.
bool autostart_entry_exists();

// Writes (or overwrites) the entry so that it starts exactly program (UTF-8 path).
std::error_code write_autostart_entry_file(std::string_view program);

// Removes the entry; a missing entry is no error.
std::error_code remove_autostart_entry_file();

// The Exec value that runs program with no arguments: the path in double quotes, escaped by
// the Desktop Entry rules (quoting, then "%%", then the string-value escapes).
std::string desktop_exec_value(std::string_view program);

}  // namespace varnolt
