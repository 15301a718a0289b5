#pragma once

#include <string>

#include "base/result.h"

namespace varnolt {

inline constexpr const char* kExecutableNotFound = "não foi possível localizar o executável";
inline constexpr const char* kAutostartWriteFailed = "falha ao gravar inicialização no Windows";
inline constexpr const char* kExecutablePathHasPercent =
    "o caminho do executável contém %, que a sessão não aceita para iniciar com o sistema";
inline constexpr const char* kExecutablePathNotUtf8 =
    "o caminho do executável não está em UTF-8, que a sessão exige para iniciar com o sistema";

// Enables or disables starting the running executable at login. Fails both ways with
// kExecutableNotFound when the executable's path is unknown; enabling fails with
// kExecutablePathHasPercent or kExecutablePathNotUtf8 for a path that the session cannot start
// from its entry, and with kAutostartWriteFailed when the entry cannot be written; disabling
// otherwise always succeeds.
Result<void> write_autostart_entry(bool enabled);
// The same for a given executable path (bytes as the system gives them).
Result<void> write_autostart_entry(bool enabled, const std::string& executable);

// True when the autostart entry exists and names a program that can start.
bool autostart_enabled();

}  // namespace varnolt
