#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnolt {

// The XDG autostart entry that starts the program at login:
// <XDG config home>/autostart/varnolt.desktop. None without a config home.
std::optional<std::filesystem::path> autostart_entry_path();

// The Exec value that runs program with no arguments: the path in double quotes, escaped by
// the Desktop Entry rules (quoting, then "%%", then the string-value escapes).
std::string desktop_exec_value(std::string_view program);

// The program that an Exec value runs (its first argument, with every escape undone); none when
// there is none or its quoting is not closed.
std::optional<std::string> desktop_exec_program(std::string_view exec);

}  // namespace varnolt
