#pragma once

#include <functional>
#include <optional>
#include <string>

namespace varnolt {

// The relay base URL: VARNOLT_WS_BASE, else server.url, else the built-in default.
std::string resolve_ws_base();

// The choice itself. env_value is VARNOLT_WS_BASE as the environment holds it (null when
// unset); read_server_url is asked only when the variable does not decide, and gives the file's
// trimmed text or none.
std::string choose_ws_base(const char* env_value, const std::function<std::optional<std::string>()>& read_server_url);

}  // namespace varnolt
