#pragma once

#include <nlohmann/json.hpp>

namespace varnolt {

// What every local command answers.
struct AccessStatus {
  bool has_password = false;
  bool autostart = false;
  bool operator==(const AccessStatus&) const = default;
};

// {"hasPassword":…,"autostart":…}, members in that order.
nlohmann::ordered_json to_json(const AccessStatus& status);

// Reads access.json and looks for the autostart entry again; never fails.
AccessStatus read_access_status();

}  // namespace varnolt
