// Watches a rectangle of an X display for a colour, and moves its pointer, for the delay
// measurements of the benchmarks. Usage: screen_watch X Y W H (on $DISPLAY).
// Standard input, one command a line; standard output, one line for each, times in ms on the
// monotonic clock:
//   "RRGGBB TIMEOUT_MS": the time at which at least half of the rectangle's pixels were within 48
//   of that colour in each channel, or "timeout";
//   "move X Y": the pointer is moved there (XTest); the time at which the server had it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: screen_watch X Y W H\n");
    return 2;
  }
  const int x = std::atoi(argv[1]), y = std::atoi(argv[2]);
  const unsigned w = std::strtoul(argv[3], nullptr, 10), h = std::strtoul(argv[4], nullptr, 10);
  Display* display = XOpenDisplay(nullptr);
  if (!display || w == 0 || h == 0) {
    std::fprintf(stderr, "screen_watch: cannot open display or empty rectangle\n");
    return 1;
  }
  const Window root = DefaultRootWindow(display);

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string colour;
    words >> colour;
    if (colour == "move") {
      int px = 0, py = 0;
      words >> px >> py;
      XTestFakeMotionEvent(display, -1, px, py, CurrentTime);
      XSync(display, False);
      std::printf("%.3f\n", now_ms());
      std::fflush(stdout);
      continue;
    }
    double timeout = 5000;
    words >> timeout;
    const unsigned long want = std::strtoul(colour.c_str(), nullptr, 16);
    const int wr = (want >> 16) & 0xFF, wg = (want >> 8) & 0xFF, wb = want & 0xFF;
    const double deadline = now_ms() + timeout;
    bool seen = false;
    while (!seen && now_ms() < deadline) {
      XImage* image = XGetImage(display, root, x, y, w, h, AllPlanes, ZPixmap);
      const double t = now_ms();
      if (image) {
        unsigned matching = 0;
        for (unsigned j = 0; j < h; ++j) {
          for (unsigned i = 0; i < w; ++i) {
            const unsigned long p = XGetPixel(image, i, j);
            const int r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (std::abs(r - wr) <= 48 && std::abs(g - wg) <= 48 && std::abs(b - wb) <= 48) ++matching;
          }
        }
        XDestroyImage(image);
        if (matching * 2 >= w * h) {
          std::printf("%.3f\n", t);
          seen = true;
        }
      }
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (!seen) std::printf("timeout\n");
    std::fflush(stdout);
  }
  return 0;
}
