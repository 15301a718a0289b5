#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/child_wait.h"
#include "support/shell_output.h"

namespace varnolt::testing {

namespace {

// Servers with -displayfd alone take the lowest free numbers; unshared ones start from here, at
// a place of their own for each test process.
constexpr int kUnsharedBase = 20000;
constexpr int kUnsharedSpread = 30000;
constexpr int kUnsharedTries = 16;

}  // namespace

Xvfb::Xvfb(int width, int height, std::vector<std::string> extra_args, Number number) {
  if (number == Number::Lowest) {
    spawn(width, height, extra_args, "");
    return;
  }
  const int start = kUnsharedBase + static_cast<int>(getpid()) % kUnsharedSpread;
  for (int i = 0; i < kUnsharedTries; ++i) {
    if (spawn(width, height, extra_args, ":" + std::to_string(start + i))) return;
  }
}

bool Xvfb::spawn(int width, int height, const std::vector<std::string>& extra_args, const std::string& display) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  // The argument list is built before the fork: the child only closes, execs or exits.
  std::string fd = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb"};
  if (!display.empty()) args.push_back(display);
  for (std::string a :
       {std::string("-displayfd"), fd, std::string("-screen"), std::string("0"), screen, std::string("-nolisten"),
        std::string("tcp"), std::string("+extension"), std::string("RANDR"), std::string("-noreset")}) {
    args.push_back(std::move(a));
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test, also when a test program stops without unwinding (a
    // sanitizer's report, a crash): a server left behind would hold ctest's output pipe open.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return false;
  }
  // Xvfb writes the display number it picked, then a line break, once it accepts clients; it
  // ends without a word when the number it was given is taken.
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) {
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }
  display_ = ":" + number;
  return true;
}

CommandOutput Xvfb::xrandr(const std::vector<std::string>& args) const {
  // The arguments are the test's own; each is quoted for the shell all the same.
  std::string command = "DISPLAY=" + display_ + " xrandr";
  for (const auto& a : args) command += " '" + a + "'";
  CommandOutput out{false, shell_output(command + " 2>&1 && echo xrandr-ok")};
  const std::string ok = "xrandr-ok\n";
  if (out.text.size() >= ok.size() && out.text.compare(out.text.size() - ok.size(), ok.size(), ok) == 0) {
    out.ok = true;
    out.text.resize(out.text.size() - ok.size());
  }
  return out;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A server that does not end within 5 s is killed outright.
  if (wait_for_child(pid_, std::chrono::seconds(5))) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::pair<int, int> Xvfb::pointer() const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return {-1, -1};
  Window root, child;
  int rx = -1, ry = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {rx, ry};
}

bool send_delete_window(const std::string& display_name, unsigned long window) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return true;
}

}  // namespace varnolt::testing
