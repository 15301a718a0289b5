#pragma once

#include <optional>
#include <string>

namespace varnolt {

// The computer's host name as the system reports it; none when it cannot be read.
std::optional<std::string> system_host_name();

}  // namespace varnolt
