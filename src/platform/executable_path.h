#pragma once

#include <string>

namespace varnolt {

// Full path of the running executable (bytes as the system gives them); empty when unknown.
std::string executable_path();

}  // namespace varnolt
