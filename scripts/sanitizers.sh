#!/usr/bin/env bash
# Builds the unit, X11 and integration tests (and the program that the window tests start) under
# AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer, and runs them
# (presets asan and tsan of CMakePresets.json).
# Every instrumented process, the test programs and the programs they start, writes its reports
# to <build>/sanitizer-report.<tool>.<pid>; any such report fails the run, even one from a process
# that a test killed or whose exit status it did not check.
# WebKit's and GLib's own locks and queues are atomics and futexes in uninstrumented code: the
# tsan preset ignores what happens inside them (tests/sanitizers/tsan.supp), and our hand-offs to
# the GTK main thread are marked for ThreadSanitizer (src/shell/gtk/tsan_handoff.h).
# Arguments: the presets to run (default: asan tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
# The programs that the presets' label filter (unit|x11|integration) runs, and the program itself.
targets=(varnolt)
for src in tests/unit/*_test.cpp tests/x11/*_test.cpp tests/integration/*_test.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
for preset in "${presets[@]}"; do
  echo "== sanitizer build: $preset"
  dir="build-$preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs" --target "${targets[@]}"
  rm -f "$dir"/sanitizer-report.*
  status=0
  SECONDS=0
  ctest --preset "$preset" --parallel "$jobs" || status=$?
  echo "== $preset tests took ${SECONDS}s"
  reports=("$dir"/sanitizer-report.*)
  if [ -e "${reports[0]}" ]; then
    for report in "${reports[@]}"; do
      echo "== sanitizer report: $report"
      cat "$report"
    done
    echo "sanitizers: $preset reported faults (see $dir/sanitizer-report.*)" >&2
    exit 1
  fi
  [ "$status" -eq 0 ] || exit "$status"
done
