/*
 * Picks the relay base URL. An environment value that is set and valid UTF-8 wins; otherwise
 * server.url decides, and a missing file or one naming the legacy relay address gives the built-in
 * default.
 */
#include "core/relay_url.h"

#include <cstdlib>

#include "base/unicode_text.h"
#include "core/user_files.h"

namespace varnolt {

std::string choose_ws_base(const char* env_value, const std::function<std::optional<std::string>()>& read_server_url) {
  if (env_value && is_valid_utf8(env_value)) return env_value;
  const std::optional<std::string> from_file = read_server_url();
  if (!from_file || from_file->find(VARNOLT_LEGACY_RELAY_IPV4) != std::string::npos) {
    return VARNOLT_DEFAULT_WS_BASE;
  }
  return *from_file;
}

std::string resolve_ws_base() {
  return choose_ws_base(std::getenv("VARNOLT_WS_BASE"), [] { return read_server_url(); });
}

}  // namespace varnolt
