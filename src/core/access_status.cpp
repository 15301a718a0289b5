/*
 * Builds the status answer by reading the password file and the autostart entry again, then writes
 * it as ordered JSON.
 */
#include "core/access_status.h"

#include "core/access_password.h"
#include "core/autostart.h"

namespace varnolt {

nlohmann::ordered_json to_json(const AccessStatus& status) {
  nlohmann::ordered_json j;
  j["hasPassword"] = status.has_password;
  j["autostart"] = status.autostart;
  return j;
}

AccessStatus read_access_status() { return {has_password(), autostart_enabled()}; }

}  // namespace varnolt
