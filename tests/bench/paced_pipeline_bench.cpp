// The program's capture-to-packet path (capture_frame, then encode_frame) on the screen of
// $DISPLAY at the capture loop's pace, for comparison with other pipelines on the same screen.
// Usage: paced_pipeline_bench SECONDS. Prints one JSON object: frames captured and encoded,
// process CPU time (both encoder threads included) per encoded frame, frames per second
// sustained over the run, and the mean packet size. Not a test: it only prints.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/linux/x11/x11_screen_capturer.h"
#include "session/media/capture_frame.h"
#include "session/media/capture_loop.h"
#include "session/media/h264_encoder.h"

namespace {

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace varnolt;
  using Clock = std::chrono::steady_clock;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  auto screen = open_x11_screen_capturer();
  if (!screen) {
    std::fprintf(stderr, "paced_pipeline_bench: no screen\n");
    return 1;
  }
  std::optional<EncoderState> state;
  std::uint64_t change_key = 0;
  FrameBuffers buffers;
  long captured = 0, unchanged = 0, encoded = 0, errors = 0;
  double bytes = 0;
  const double cpu0 = cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next = start;
  while (Clock::now() < end) {
    auto result = capture_frame(*screen, change_key, buffers);
    if (auto* frame = std::get_if<CapturedFrame>(&result)) {
      ++captured;
      if (auto packet = encode_frame(state, "bench-session", *frame, false)) {
        ++encoded;
        bytes += double(packet->size());
      }
    } else if (std::holds_alternative<CaptureUnchanged>(result)) {
      ++unchanged;
    } else {
      ++errors;
    }
    next += kCapturePeriod;
    if (next > Clock::now())
      std::this_thread::sleep_until(next);
    else
      next = Clock::now();  // a late tick is delayed, not made up
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu0;
  std::printf(
      "{\"frames\": %ld, \"captured\": %ld, \"unchanged\": %ld, \"errors\": %ld, \"seconds\": %.3f, "
      "\"cpu_seconds\": %.3f, \"cpu_ms_per_frame\": %.3f, \"fps\": %.2f, \"mean_packet_kib\": %.1f}\n",
      encoded, captured, unchanged, errors, wall, cpu, encoded ? cpu * 1000 / double(encoded) : 0.0,
      double(encoded) / wall, encoded ? bytes / double(encoded) / 1024 : 0.0);
  return 0;
}
