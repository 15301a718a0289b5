// Captures, scales, converts and encodes a changing 1920 x 1080 Xvfb screen and prints, per
// stage, the median and 95th percentile time per frame, the process CPU time per encoded frame
// and the frame rate that the pipeline sustains back to back. Not a test: it only prints.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_input_synthesizer.h"
#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/input/input_injection.h"
#include "session/media/capture_frame.h"
#include "session/media/h264_encoder.h"
#include "support/xvfb.h"

namespace {

using namespace varnolt;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kFrames = 150;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Stats {
  std::vector<double> v;
  double pct(double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
  }
};

// The helper client that changes the screen between two captures.
class Painter {
 public:
  explicit Painter(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
    root_ = DefaultRootWindow(d_);
    gc_ = XCreateGC(d_, root_, 0, nullptr);
    font_ = XLoadQueryFont(d_, "fixed");
    if (font_) XSetFont(d_, gc_, font_->fid);
  }
  ~Painter() {
    if (font_) XFreeFont(d_, font_);
    XFreeGC(d_, gc_);
    XCloseDisplay(d_);
  }

  void fill(int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XFillRectangle(d_, root_, gc_, x, y, unsigned(w), unsigned(h));
  }
  void text(int x, int y, const std::string& s, unsigned long rgb) {
    XSetForeground(d_, gc_, rgb);
    XDrawString(d_, root_, gc_, x, y, s.c_str(), int(s.size()));
  }
  void copy(int sx, int sy, int w, int h, int dx, int dy) {
    XCopyArea(d_, root_, root_, gc_, sx, sy, unsigned(w), unsigned(h), dx, dy);
  }
  void put(XImage* img) { XPutImage(d_, root_, gc_, img, 0, 0, 0, 0, unsigned(kW), unsigned(kH)); }
  void sync() { XSync(d_, False); }
  Display* display() const { return d_; }

  // A desktop: background, a panel, and a page of text.
  void desktop() {
    fill(0, 0, kW, kH, 0x2d4f6c);
    fill(0, kH - 40, kW, 40, 0x202020);
    fill(100, 80, 1300, 900, 0xf4f4f4);
    for (int line = 0; line < 60; ++line)
      text(120, 100 + line * 14, "linha " + std::to_string(line) + ": o relatório mensal foi enviado ao servidor",
           0x111111);
  }

 private:
  Display* d_;
  Window root_;
  GC gc_;
  XFontStruct* font_ = nullptr;
};

struct Scenario {
  const char* name;
  std::function<void(Painter&, int frame)> change;
};

void run(const char* name, Painter& painter, const std::function<void(Painter&, int)>& change) {
  clear_monitor_cache();
  auto screen = open_x11_screen_capturer();
  auto monitor = first_monitor(*screen);
  if (!monitor.ok()) {
    std::printf("%s: no monitor (%s)\n", name, monitor.error().text().c_str());
    return;
  }
  painter.desktop();
  painter.sync();

  Stats grab, scale, convert, key, encode, total;
  std::optional<EncoderState> state;
  std::size_t bytes = 0, packets = 0, keyframes = 0;
  double cpu = 0;
  std::vector<std::uint8_t> scaled(std::size_t{kMaxFrameWidth} * 720 * 4);
  std::vector<std::uint8_t> i420(std::size_t{kMaxFrameWidth} * 720 * 3 / 2);
  for (int i = 0; i < kFrames; ++i) {
    change(painter, i);
    painter.sync();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto picture = screen->capture(monitor.value());
    grab.v.push_back(ms_since(t0));
    if (!picture.ok()) continue;
    const BgraView& p = picture.value();
    auto t = Clock::now();
    const std::uint32_t h = scaled_height(p.width, p.height);
    libyuv::ARGBScale(p.pixels.data(), int(p.stride), int(p.width), int(p.height), scaled.data(),
                      int(kMaxFrameWidth * 4), int(kMaxFrameWidth), int(h), libyuv::kFilterNone);
    scale.v.push_back(ms_since(t));
    t = Clock::now();
    const std::size_t luma = std::size_t{kMaxFrameWidth} * h, chroma = luma / 4;
    libyuv::ARGBToI420(scaled.data(), int(kMaxFrameWidth * 4), i420.data(), int(kMaxFrameWidth), i420.data() + luma,
                       int(kMaxFrameWidth / 2), i420.data() + luma + chroma, int(kMaxFrameWidth / 2),
                       int(kMaxFrameWidth), int(h));
    CapturedFrame frame;
    frame.i420 = I420View{{i420.data(), luma},
                          {i420.data() + luma, chroma},
                          {i420.data() + luma + chroma, chroma},
                          kMaxFrameWidth,
                          kMaxFrameWidth / 2};
    frame.width = kMaxFrameWidth;
    frame.height = h;
    convert.v.push_back(ms_since(t));
    t = Clock::now();
    volatile std::uint64_t k = change_key_of(std::span<const std::uint8_t>(i420.data(), luma + 2 * chroma));
    (void)k;
    key.v.push_back(ms_since(t));
    t = Clock::now();
    auto packet = encode_frame(state, "bench-session", frame, false);
    encode.v.push_back(ms_since(t));
    const double frame_ms = ms_since(t0);
    total.v.push_back(frame_ms);
    cpu += cpu_seconds() - cpu0;
    if (packet) {
      ++packets;
      bytes += packet->size();
      keyframes += (*packet)[14 + 13] == 1;  // after the 13-byte session id
    }
  }

  // The real path, capture_frame then encode_frame, back to back: the rate it sustains.
  state.reset();
  std::uint64_t change_key = 0;
  FrameBuffers buffers;
  int encoded = 0;
  double real_cpu = 0;
  Stats real;
  for (int i = 0; i < kFrames; ++i) {
    change(painter, kFrames + i);
    painter.sync();
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    auto result = capture_frame(*screen, change_key, buffers);
    if (auto* f = std::get_if<CapturedFrame>(&result))
      if (encode_frame(state, "bench-session", *f, false)) ++encoded;
    real.v.push_back(ms_since(t0));
    real_cpu += cpu_seconds() - cpu0;
  }
  const double real_busy = std::accumulate(real.v.begin(), real.v.end(), 0.0);

  std::printf("\n== %s (%d frames of %dx%d, coded as 1280x720) ==\n", name, kFrames, kW, kH);
  std::printf("%-22s %9s %9s\n", "stage (ms per frame)", "median", "p95");
  auto row = [](const char* n, Stats& s) { std::printf("%-22s %9.2f %9.2f\n", n, s.pct(0.5), s.pct(0.95)); };
  row("capture (XShm)", grab);
  row("scale to 1280", scale);
  row("BGRX to I420", convert);
  row("change key", key);
  row("encode (OpenH264)", encode);
  row("whole pipeline", total);
  row("capture_frame+encode", real);
  std::printf("packets %zu (keyframes %zu), mean packet %.1f KiB, %.2f Mbit/s at 15 fps\n", packets, keyframes,
              packets ? double(bytes) / double(packets) / 1024 : 0.0,
              packets ? double(bytes) / double(packets) * 8 * 15 / 1e6 : 0.0);
  std::printf("CPU per encoded frame: %.2f ms (process, both encoder threads; Xvfb's own copy not counted)\n",
              packets ? cpu * 1000 / double(packets) : 0.0);
  std::printf("CPU per frame on the real path: %.2f ms; encoded %d of %d\n", real_cpu * 1000 / kFrames, encoded,
              kFrames);
  std::printf("sustained: %.1f fps back to back (%.1f ms busy per frame; the 66 ms pace leaves %.0f%% idle)\n",
              1000.0 * kFrames / real_busy, real_busy / kFrames, 100.0 * (1 - real_busy / kFrames / 66.0));
}

}  // namespace

int main() {
  varnolt::testing::Xvfb xvfb(kW, kH);
  if (!xvfb.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  Painter painter(xvfb.display());

  run("moving windows", painter, [](Painter& p, int i) {
    // Three 400 x 300 windows glide over the desktop, 12 px per frame; the area behind is redrawn.
    for (int w = 0; w < 3; ++w) {
      const int x0 = 200 + w * 450 + ((i - 1) * 12) % 600, x1 = 200 + w * 450 + (i * 12) % 600;
      const int y = 150 + w * 250;
      p.fill(x0, y, 400, 300, 0xf4f4f4);
      p.fill(x1, y, 400, 300, 0x3a6ea5 + unsigned(w) * 0x202000);
      p.fill(x1, y, 400, 24, 0x1c1c1c);
      p.text(x1 + 8, y + 16, "janela " + std::to_string(w), 0xffffff);
    }
  });

  run("scrolling text", painter, [](Painter& p, int i) {
    // A terminal-like area scrolls by one line per frame.
    p.copy(100, 94, 1300, 886, 100, 80);
    p.fill(100, 966, 1300, 14, 0xf4f4f4);
    p.text(120, 978,
           "linha " + std::to_string(60 + i) + ": compilando módulo " + std::to_string(i * 7919 % 1000) +
               " de 1000, aviso nenhum",
           0x111111);
  });

  // Worst case: every pixel changes every frame (noise over a moving gradient).
  std::vector<XImage*> noise;
  std::mt19937 rng(7);
  for (int n = 0; n < 4; ++n) {
    char* data = static_cast<char*>(std::malloc(std::size_t{kW} * kH * 4));
    auto* px = reinterpret_cast<std::uint32_t*>(data);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        px[y * kW + x] = ((x + n * 97) & 0xff) << 16 | ((y + n * 31) & 0xff) << 8 | (rng() & 0xff);
    Display* d = painter.display();
    noise.push_back(XCreateImage(d, DefaultVisual(d, 0), 24, ZPixmap, 0, data, kW, kH, 32, 0));
  }
  run("full-screen change", painter, [&](Painter& p, int i) { p.put(noise[std::size_t(i) % noise.size()]); });
  for (XImage* img : noise) XDestroyImage(img);

  // Each injected event opens and closes its own connection: what one mouse move costs.
  Stats inject;
  for (int i = 0; i < 300; ++i) {
    const auto t = Clock::now();
    varnolt::inject_input_event_on({{"kind", "mouse"}, {"x", i}, {"y", i}, {"action", "move"}}, 1280, 720, kW, kH, {},
                                   varnolt::open_x11_input_synthesizer);
    inject.v.push_back(ms_since(t));
  }
  std::printf(
      "\n== input injection (300 mouse moves, one X connection each) ==\nmedian %.2f ms, p95 %.2f ms per event\n",
      inject.pct(0.5), inject.pct(0.95));
  return 0;
}
