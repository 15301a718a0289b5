#pragma once

#include <filesystem>
#include <string>

namespace varnolt::testing {

// Where a window test leaves a screenshot for looking at: the build's window-shots folder, made
// when missing (VARNOLT_WINDOW_SHOTS is set for the programs that include this).
inline std::string window_shot_path(const std::string& name) {
  const std::filesystem::path folder = VARNOLT_WINDOW_SHOTS;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return (folder / name).string();
}

}  // namespace varnolt::testing
