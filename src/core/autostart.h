#pragma once

#include <string>

#include "base/result.h"

namespace varnolt {

inline constexpr const char* kExecutableNotFound = "não foi possível localizar o executável";
inline constexpr const char* kAutostartWriteFailed = "falha ao gravar inicialização no Windows";

// Enables or disables starting the running executable at login. Fails both ways with
// kExecutableNotFound when the executable's path is unknown; enabling fails with
// kAutostartWriteFailed when the entry cannot be written; disabling otherwise always succeeds.
Result<void> write_autostart_entry(bool enabled);
// The same for a given executable path (UTF-8 or not; invalid sequences become U+FFFD).
Result<void> write_autostart_entry(bool enabled, const std::string& executable);

// True when the autostart entry exists and names a program that can start.
bool autostart_enabled();

}  // namespace varnolt
