#include "platform/executable_path.h"

#include <filesystem>

namespace varnolt {

std::string executable_path() {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

}  // namespace varnolt
