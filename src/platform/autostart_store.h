#pragma once

#include <string_view>
#include <system_error>

namespace varnolt {

// The entry that starts the program at login (on Linux an XDG autostart entry).
// True when the entry exists, whoever wrote it, and would start a program at login: it is not
// hidden and the program of its Exec line is an executable file (a bare name is looked up in PATH).
bool autostart_entry_can_start();

// Writes (or overwrites) the entry so that it starts exactly program (UTF-8 path).
std::error_code write_autostart_entry_file(std::string_view program);

// Removes the entry; a missing entry is no error.
std::error_code remove_autostart_entry_file();

}  // namespace varnolt
