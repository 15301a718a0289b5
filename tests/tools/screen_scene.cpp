// A full-screen X client for the end-to-end run and the benchmarks: a purple textured picture
// (no window of the program uses these colours, so the picture is easy to find in a screenshot),
// a marker square that changes colour on request, and every pointer event it receives.
//
// Standard input, one word a line: "scroll" (the picture moves 8 pixels left at every tick of
// 33 ms), "still", "flash" (the marker takes its other colour), "quit".
// Standard output, one JSON object a line, times in ms on the monotonic clock:
//   {"ready": true, "width": w, "height": h, "marker": [x, y, size]}
//   {"flash": "ffff00"|"00ffff", "t": time after the server has drawn it}
//   {"event": "motion"|"press"|"release", "x": x, "y": y, "button": b, "t": time of receipt}
//   {"event": "key", "keysym": name, "t": time of receipt}, for each key that goes down while the
//   pointer is over the picture
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

unsigned long rgb(int r, int g, int b) { return (static_cast<unsigned long>(r) << 16) | (g << 8) | b; }

constexpr int kPeriod = 512;  // the pattern repeats every kPeriod pixels across
constexpr int kStep = 8;

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "screen_scene: cannot open display\n");
    return 1;
  }
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  const Window root = RootWindow(display, screen);

  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixel = rgb(176, 28, 176);
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  const Window window = XCreateWindow(display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
  GC gc = XCreateGC(display, window, 0, nullptr);

  // The texture: rectangles of a few purple tones and sizes, as wide as the screen plus one period.
  const int pattern_width = width + kPeriod;
  const Pixmap pattern = XCreatePixmap(display, window, pattern_width, height, DefaultDepth(display, screen));
  XSetForeground(display, gc, rgb(176, 28, 176));
  XFillRectangle(display, pattern, gc, 0, 0, pattern_width, height);
  const unsigned long tones[] = {rgb(120, 20, 200), rgb(220, 60, 200), rgb(140, 0, 120), rgb(200, 120, 230)};
  std::mt19937 random(7);
  for (int x = 0; x < kPeriod; x += 32) {
    for (int y = 0; y < height; y += 24) {
      if (random() % 3 == 0) continue;
      XSetForeground(display, gc, tones[random() % 4]);
      const int w = 8 + static_cast<int>(random() % 24);
      for (int copy = x; copy < pattern_width; copy += kPeriod)
        XFillRectangle(display, pattern, gc, copy, y + 4, w, 14);
    }
  }

  const int marker_size = 240;
  const int marker_x = width - marker_size - 40;
  const int marker_y = 40;
  bool marker_yellow = true;
  int offset = 0;
  bool scrolling = false;

  const auto draw = [&] {
    XCopyArea(display, pattern, window, gc, offset, 0, width, height, 0, 0);
    XSetForeground(display, gc, marker_yellow ? rgb(255, 255, 0) : rgb(0, 255, 255));
    XFillRectangle(display, window, gc, marker_x, marker_y, marker_size, marker_size);
  };

  XMapWindow(display, window);
  XLowerWindow(display, window);
  draw();
  XSync(display, False);
  std::printf("{\"ready\": true, \"width\": %d, \"height\": %d, \"marker\": [%d, %d, %d]}\n", width, height, marker_x,
              marker_y, marker_size);
  std::fflush(stdout);

  double next_tick = now_ms() + 33;
  std::string input;
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      const double t = now_ms();
      if (event.type == Expose && event.xexpose.count == 0) {
        draw();
      } else if (event.type == MotionNotify) {
        std::printf("{\"event\": \"motion\", \"x\": %d, \"y\": %d, \"button\": 0, \"t\": %.3f}\n", event.xmotion.x,
                    event.xmotion.y, t);
      } else if (event.type == KeyPress) {
        const char* name = XKeysymToString(XLookupKeysym(&event.xkey, 0));
        std::printf("{\"event\": \"key\", \"keysym\": \"%s\", \"t\": %.3f}\n", name ? name : "", t);
      } else if (event.type == ButtonPress || event.type == ButtonRelease) {
        std::printf("{\"event\": \"%s\", \"x\": %d, \"y\": %d, \"button\": %u, \"t\": %.3f}\n",
                    event.type == ButtonPress ? "press" : "release", event.xbutton.x, event.xbutton.y,
                    event.xbutton.button, t);
      }
    }
    std::fflush(stdout);

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int wait = scrolling ? std::max(0, static_cast<int>(next_tick - now_ms())) : 100;
    poll(fds, 2, wait);

    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) break;
      input.append(buffer, static_cast<std::size_t>(n));
      std::size_t end;
      while ((end = input.find('\n')) != std::string::npos) {
        const std::string command = input.substr(0, end);
        input.erase(0, end + 1);
        if (command == "quit") return 0;
        if (command == "scroll") {
          scrolling = true;
          next_tick = now_ms();
        } else if (command == "still") {
          scrolling = false;
        } else if (command == "flash") {
          marker_yellow = !marker_yellow;
          XSetForeground(display, gc, marker_yellow ? rgb(255, 255, 0) : rgb(0, 255, 255));
          XFillRectangle(display, window, gc, marker_x, marker_y, marker_size, marker_size);
          XSync(display, False);
          std::printf("{\"flash\": \"%s\", \"t\": %.3f}\n", marker_yellow ? "ffff00" : "00ffff", now_ms());
          std::fflush(stdout);
        }
      }
    }
    if (scrolling && now_ms() >= next_tick) {
      offset = (offset + kStep) % kPeriod;
      draw();
      XFlush(display);
      next_tick += 33;
      if (next_tick < now_ms()) next_tick = now_ms() + 33;
    }
  }
  return 0;
}
