/*
 * Writes or removes the platform's autostart entry for the running executable, checking the path
 * first. The reported state asks the store whether the entry can start.
 */
#include "core/autostart.h"

#include "base/unicode_text.h"
#include "platform/autostart_store.h"
#include "platform/executable_path.h"

namespace varnolt {

Result<void> write_autostart_entry(bool enabled) { return write_autostart_entry(enabled, executable_path()); }

Result<void> write_autostart_entry(bool enabled, const std::string& executable) {
  if (executable.empty()) return Result<void>::failure(kExecutableNotFound);
  if (!enabled) {
    (void)remove_autostart_entry_file();
    return Result<void>::success();
  }
  // An entry is UTF-8 text, and the session's launcher refuses a program named with "%".
  if (!is_valid_utf8(executable)) return Result<void>::failure(kExecutablePathNotUtf8);
  if (executable.find('%') != std::string::npos) return Result<void>::failure(kExecutablePathHasPercent);
  // A true result from write_autostart_entry_file means the write failed.
  if (write_autostart_entry_file(executable)) return Result<void>::failure(kAutostartWriteFailed);
  return Result<void>::success();
}

bool autostart_enabled() { return autostart_entry_can_start(); }

}  // namespace varnolt
