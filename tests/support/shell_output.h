#pragma once

#include <string>

namespace varnolt::testing {

// Runs a shell command and returns what it wrote to standard output ("" when it cannot start).
std::string shell_output(const std::string& command);

}  // namespace varnolt::testing
