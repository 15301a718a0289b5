/*
 * Prints each distinct line once per process; a static set guarded by a mutex, searchable by
 * string_view through std::less<>, remembers them.
 */
#include "base/warn_once.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

namespace varnolt {

void warn_once(std::string_view line) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> written;
  std::lock_guard lock(mutex);
  if (written.contains(line)) return;
  written.emplace(line);
  const std::string text = std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace varnolt
