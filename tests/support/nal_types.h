#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace varnolt::testing {

// NAL unit types of an Annex-B stream, in order.
inline std::vector<int> nal_types(std::string_view s) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      types.push_back(static_cast<unsigned char>(s[i + 3]) & 0x1f);
      i += 3;
    }
  return types;
}

}  // namespace varnolt::testing
