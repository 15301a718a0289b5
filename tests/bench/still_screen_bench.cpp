// What a shared but still screen costs: the capture loop with the X11 capturer streams a
// 1920 x 1080 Xvfb desktop that nobody draws on. After a warm-up (the first frame and its
// encoder) it prints, over SECONDS (default 60), the CPU time of the whole process (which also
// plays the writer), of the capture thread alone and of the X server, each as a share of one
// core, with the frames and keepalives sent. Not a test: it only prints.
// Usage: still_screen_bench [SECONDS]
#include <X11/Xlib.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_loop.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;

double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// User plus system time of another process, from /proc/<pid>/stat; 0 when unreadable.
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// A desktop: background, a panel and a page of text, drawn once.
void paint_desktop(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  const Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  auto fill = [&](int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, w, h);
  };
  fill(0, 0, 1920, 1080, 0x2d4f6c);
  fill(0, 1040, 1920, 40, 0x202020);
  fill(100, 80, 1300, 900, 0xf4f4f4);
  XSetForeground(d, gc, 0x111111);
  for (int line = 0; line < 60; ++line) {
    const std::string text = "linha " + std::to_string(line) + ": o relatorio mensal foi enviado ao servidor";
    XDrawString(d, root, gc, 120, 100 + line * 14, text.c_str(), int(text.size()));
  }
  XFreeGC(d, gc);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnolt;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  testing::Xvfb xvfb(1920, 1080);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "still_screen_bench: Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  paint_desktop(xvfb.display());

  auto [frame_tx, frames] = make_latest_channel<std::string>();
  auto [queue_tx, queue] = make_outgoing_queue();
  auto running = std::make_shared<std::atomic<bool>>(true);
  CaptureLoopInputs inputs{running,
                           make_cell<bool>(true),
                           make_cell<std::optional<std::string>>("bench-session"),
                           make_cell<Size>(Size{0, 0}),
                           make_cell<Size>(Size{0, 0}),
                           std::move(frame_tx),
                           std::move(queue_tx)};
  std::thread loop([&inputs] { capture_loop(std::move(inputs), open_x11_screen_capturer); });

  // The writer's part: take what the loop hands over, counting it once the warm-up is over.
  long packets = 0, keepalives = 0;
  auto drain = [&](bool count) {
    if (frames.take_new()) packets += count;
    while (queue.try_pop()) keepalives += count;
  };
  for (auto warm = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < warm;) {
    drain(false);
    std::this_thread::sleep_for(50ms);
  }
  clockid_t loop_clock{};
  pthread_getcpuclockid(loop.native_handle(), &loop_clock);
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), loop0 = cpu_seconds(loop_clock),
               server0 = cpu_seconds_of(xvfb.pid());
  const auto start = std::chrono::steady_clock::now();
  const auto end =
      start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // Seldom, so that the polling adds little to the figure: the program's writer sleeps until woken.
  while (std::chrono::steady_clock::now() < end) {
    drain(true);
    std::this_thread::sleep_for(250ms);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0, loop_cpu = cpu_seconds(loop_clock) - loop0,
               server = cpu_seconds_of(xvfb.pid()) - server0;
  running->store(false);
  loop.join();
  std::printf(
      "{\"seconds\": %.1f, \"process_cpu_percent_of_core\": %.3f, \"capture_thread_cpu_percent_of_core\": %.3f, "
      "\"x_server_cpu_percent_of_core\": %.3f, \"frames\": %ld, \"keepalives\": %ld}\n",
      wall, 100 * cpu / wall, 100 * loop_cpu / wall, 100 * server / wall, packets, keepalives);
  return 0;
}
