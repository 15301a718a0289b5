#include "core/relay_url.h"

namespace varnolt {

std::string resolve_ws_base() { return VARNOLT_DEFAULT_WS_BASE; }

}  // namespace varnolt
