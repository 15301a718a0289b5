#pragma once

#include <string>
#include <string_view>

namespace varnolt {

// The relay base URL with every trailing "/" removed, followed by `path` ("/ws/agent").
inline std::string relay_endpoint(std::string ws_base, std::string_view path) {
  while (!ws_base.empty() && ws_base.back() == '/') ws_base.pop_back();
  return ws_base + std::string(path);
}

}  // namespace varnolt
