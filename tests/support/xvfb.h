#pragma once

#include <string>
#include <sys/types.h>

namespace varnolt::testing {

// An Xvfb server of the test's own on a free display number; stopped (by its PID) on destruction.
class Xvfb {
 public:
  explicit Xvfb(int width = 1920, int height = 1080);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  bool ok() const { return pid_ > 0 && !display_.empty(); }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace varnolt::testing
