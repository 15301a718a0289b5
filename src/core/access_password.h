#pragma once

#include <string>

namespace varnolt {

// Each call reads access.json again.
bool has_password();
bool verify_password(const std::string& password);

}  // namespace varnolt
