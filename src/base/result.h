#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnolt {

// Why an operation failed: its texts, outermost first ("conectar agent WS", then the cause),
// shown joined by ": ".
class Error {
 public:
  Error(std::string text) : texts_{std::move(text)} {}    // NOLINT: implicit on purpose
  Error(const char* text) : texts_{std::string(text)} {}  // NOLINT: implicit on purpose
  Error(std::initializer_list<std::string> texts) : texts_(texts) {}

  const std::vector<std::string>& texts() const { return texts_; }
  std::string text() const {
    std::string out;
    for (const std::string& text : texts_) {
      if (!out.empty()) out += ": ";
      out += text;
    }
    return out;
  }

 private:
  std::vector<std::string> texts_;
};

// A value, or the Error that prevented it.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  static Result failure(Error error) { return Result(std::move(error)); }

  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

// Success, or the Error of the failure.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
  static Result success() { return Result(); }
  static Result failure(Error error) { return Result(std::move(error)); }

  bool ok() const { return !error_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace varnolt
