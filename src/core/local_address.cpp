#include "core/local_address.h"

namespace varnolt {

std::string local_ip_address() { return "127.0.0.1"; }

}  // namespace varnolt
