#pragma once

#include <string>

namespace varnolt {

// The relay base URL: VARNOLT_WS_BASE, else server.url, else the built-in default.
std::string resolve_ws_base();

}  // namespace varnolt
