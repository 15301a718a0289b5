#pragma once

#include <string>
#include <vector>

namespace varnolt {

// Texts of a failed operation, outermost first.
struct ErrorChain {
  std::vector<std::string> texts;
  // The texts joined by ": ".
  std::string joined() const {
    std::string out;
    for (const std::string& text : texts) {
      if (!out.empty()) out += ": ";
      out += text;
    }
    return out;
  }
};

}  // namespace varnolt
