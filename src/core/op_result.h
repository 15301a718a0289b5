#pragma once

#include <optional>
#include <string>
#include <utility>

namespace varnolt {

// Success, or failure with the text that the page shows.
class [[nodiscard]] OpResult {
 public:
  static OpResult success() { return OpResult(std::nullopt); }
  static OpResult failure(std::string text) { return OpResult(std::move(text)); }

  bool ok() const { return !error_; }
  const std::string& error() const { return *error_; }

 private:
  explicit OpResult(std::optional<std::string> error) : error_(std::move(error)) {}
  std::optional<std::string> error_;
};

}  // namespace varnolt
