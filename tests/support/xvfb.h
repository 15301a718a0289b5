#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace varnolt::testing {

// What a command printed (standard output and error), and whether it succeeded.
struct CommandOutput {
  bool ok = false;
  std::string text;
};

// An Xvfb server of the test's own on a free display number; stopped (by its PID) on destruction.
class Xvfb {
 public:
  // Which free display number the server takes.
  enum class Number {
    Lowest,  // the lowest free one, as every other server started by the tests
    // One far above those that the others take, so that none of them takes it over once this
    // server has ended: for a test whose clients must find the display gone for good.
    Unshared,
  };

  // extra_args go to Xvfb after the usual ones (e.g. {"-extension", "MIT-SHM"}).
  explicit Xvfb(int width = 1920, int height = 1080, std::vector<std::string> extra_args = {},
                Number number = Number::Lowest);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  bool ok() const { return pid_ > 0 && !display_.empty(); }
  pid_t pid() const { return pid_; }
  // Runs xrandr on this server with `args`.
  CommandOutput xrandr(const std::vector<std::string>& args) const;
  // Where the pointer is, in root coordinates; (-1, -1) when the display cannot be opened.
  std::pair<int, int> pointer() const;

 private:
  // Starts the server on `display` (":N"), or on the lowest free number when empty; false when
  // it ended without naming a display.
  bool spawn(int width, int height, const std::vector<std::string>& extra_args, const std::string& display);

  pid_t pid_ = -1;
  std::string display_;
};

// Asks `window` to close, as a window manager's close button does; false when the display does
// not open.
bool send_delete_window(const std::string& display_name, unsigned long window);

}  // namespace varnolt::testing
