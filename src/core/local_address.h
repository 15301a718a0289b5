#pragma once

#include <string>

namespace varnolt {

// The local IPv4 address that routes towards the internet, "127.0.0.1" on any failure.
std::string local_ip_address();

}  // namespace varnolt
