#include "platform/host_name.h"

#include <unistd.h>

#include <climits>
#include <cstring>

namespace varnolt {

std::optional<std::string> system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  if (gethostname(buffer, sizeof buffer) != 0) return std::nullopt;
  buffer[HOST_NAME_MAX] = '\0';  // a truncated name may lack its terminator
  if (buffer[0] == '\0') return std::nullopt;
  return std::string(buffer, std::strlen(buffer));
}

}  // namespace varnolt
