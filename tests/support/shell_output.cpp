/*
 * Runs a command through popen and reads its standard output to the end in 4096-byte chunks;
 * pclose runs when the pointer leaves scope.
 */
#include "support/shell_output.h"

#include <array>
#include <cstdio>
#include <memory>

namespace varnolt::testing {

std::string shell_output(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

}  // namespace varnolt::testing
