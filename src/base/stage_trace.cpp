/*
 * Appends timestamped JSON marks to the file named by VARNOLT_STAGE_TRACE. A Trace built lazily
 * and never destroyed holds the file and a mutex. stage_trace_on caches whether that file opened,
 * and stage_mark formats each line before taking the lock and writes it under the lock.
 */
#include "base/stage_trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace varnolt {
namespace {

struct Trace {
  std::FILE* file = nullptr;  // never closed: marks may come while the process exits
  std::mutex mutex;

  Trace() {
    const char* path = std::getenv("VARNOLT_STAGE_TRACE");
    if (path && *path) file = std::fopen(path, "a");
  }
};

Trace& trace() {
  // Allocated on the heap and never deleted, so the object is still alive for marks made during
  // static destruction.
  static Trace* t = new Trace;
  return *t;
}

}  // namespace

bool stage_trace_on() {
  // Decided once: if the file fails to open, or the variable is set later, tracing stays off for
  // the rest of the process.
  static const bool on = trace().file != nullptr;
  return on;
}

void stage_mark(std::string_view mark, std::uint64_t size, std::uint64_t seq) {
  if (!stage_trace_on()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const double ms = double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
  char line[160];
  const int n = std::snprintf(
      line, sizeof line, "{\"t\":%.3f,\"pid\":%d,\"mark\":\"%.*s\",\"size\":%llu,\"seq\":%llu}\n", ms, int(getpid()),
      int(mark.size()), mark.data(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(seq));
  if (n <= 0) return;
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  // snprintf returns the length before truncation, so a line longer than 159 bytes is cut to the
  // buffer's 159 characters and loses its closing brace and line break.
  std::fwrite(line, 1, std::size_t(n) < sizeof line ? std::size_t(n) : sizeof line - 1, t.file);
  std::fflush(t.file);
}

}  // namespace varnolt
