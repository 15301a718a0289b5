#include "core/autostart.h"

#include "core/unicode_text.h"
#include "platform/process/executable_path.h"
#include "platform/xdg_autostart/xdg_autostart.h"

namespace varnolt {

OpResult write_autostart_entry(bool enabled) { return write_autostart_entry(enabled, executable_path()); }

OpResult write_autostart_entry(bool enabled, const std::string& executable) {
  const std::string program = to_utf8_lossy(executable);
  if (program.empty()) return OpResult::failure(kExecutableNotFound);
  if (!enabled) {
    (void)remove_autostart_entry_file();
    return OpResult::success();
  }
  if (write_autostart_entry_file(program)) return OpResult::failure(kAutostartWriteFailed);
  return OpResult::success();
}

bool autostart_enabled() { return autostart_entry_exists(); }

}  // namespace varnolt
