#include "core/autostart.h"

#include "base/unicode_text.h"
#include "platform/autostart_store.h"
#include "platform/executable_path.h"

namespace varnolt {

Result<void> write_autostart_entry(bool enabled) { return write_autostart_entry(enabled, executable_path()); }

Result<void> write_autostart_entry(bool enabled, const std::string& executable) {
  const std::string program = to_utf8_lossy(executable);
  if (program.empty()) return Result<void>::failure(kExecutableNotFound);
  if (!enabled) {
    (void)remove_autostart_entry_file();
    return Result<void>::success();
  }
  if (write_autostart_entry_file(program)) return Result<void>::failure(kAutostartWriteFailed);
  return Result<void>::success();
}

bool autostart_enabled() { return autostart_entry_can_start(); }

}  // namespace varnolt
