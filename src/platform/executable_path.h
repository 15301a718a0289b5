#pragma once

#include <string>

namespace varnolt {

// Full path of the running executable (bytes as the system gives them); after an upgrade replaced
// the running file, the path of the file now there. Empty when unknown or nothing is there.
std::string executable_path();

}  // namespace varnolt
