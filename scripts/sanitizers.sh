#!/usr/bin/env bash
# Builds the unit, X11 and integration tests (and the program that the window tests start) with
# clang under AddressSanitizer with UndefinedBehaviorSanitizer (configuration Asan, which also
# builds the fuzzers) and under ThreadSanitizer (configuration Tsan) in build-sanitizers, and runs
# them (test presets asan and tsan of CMakePresets.json). Both configurations are built by one
# ninja run, so one job pool keeps every core busy until the last object of either is done.
# Every instrumented process, the test programs and the programs they start, writes its reports
# to build-sanitizers/sanitizer-report.<tool>.<pid>; any such report fails the run, even one from
# a process that a test killed or whose exit status it did not check.
# WebKit's and GLib's own locks and queues are atomics and futexes in uninstrumented code: the
# tsan preset ignores what happens inside them (tests/sanitizers/tsan.supp), and our hand-offs to
# the GTK main thread are marked for ThreadSanitizer (src/shell/gtk/tsan_handoff.h).
# Arguments: [build|test] [asan] [tsan]: only the build or only the tests (default: both), of the
# presets named (default: asan tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
dir=build-sanitizers
step=all
case "${1:-}" in build | test) step=$1 && shift ;; esac
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)

configuration_of() {
  case "$1" in
    asan) echo Asan ;;
    tsan) echo Tsan ;;
    *) echo "sanitizers: unknown preset '$1' (asan or tsan)" >&2 && return 2 ;;
  esac
}
# The tools whose reports each preset's processes write.
tools_of() {
  case "$1" in
    asan) echo asan ubsan ;;
    tsan) echo tsan ;;
  esac
}
for preset in "${presets[@]}"; do configuration_of "$preset" >/dev/null; done

if [ "$step" != test ]; then
  # The programs that the presets' label filter (unit|x11|integration) runs, and the program itself.
  targets=(varnolt)
  for src in tests/unit/*_test.cpp tests/x11/*_test.cpp tests/integration/*_test.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
  names=()
  for preset in "${presets[@]}"; do
    configuration=$(configuration_of "$preset")
    for target in "${targets[@]}"; do names+=("$target:$configuration"); done
  done
  # The fuzzers are built from the Asan configuration's objects (scripts/fuzz.sh runs them).
  if [[ " ${presets[*]} " == *" asan "* ]]; then
    for src in tests/fuzz/*_fuzz.cpp; do names+=("$(basename "$src" .cpp):Asan"); done
  fi
  echo "== sanitizer build: ${presets[*]}"
  cmake --preset sanitizers >/dev/null
  SECONDS=0
  ninja -C "$dir" -j "$jobs" "${names[@]}"
  echo "== sanitizer build took ${SECONDS}s"
fi

if [ "$step" != build ]; then
  for preset in "${presets[@]}"; do
    tools=$(tools_of "$preset")
    for tool in $tools; do rm -f "$dir/sanitizer-report.$tool".*; done
    echo "== sanitizer tests: $preset"
    status=0
    SECONDS=0
    ctest --preset "$preset" --parallel "$jobs" || status=$?
    echo "== $preset tests took ${SECONDS}s"
    reports=()
    for tool in $tools; do
      for report in "$dir/sanitizer-report.$tool".*; do [ -e "$report" ] && reports+=("$report"); done
    done
    if [ ${#reports[@]} -gt 0 ]; then
      for report in "${reports[@]}"; do
        echo "== sanitizer report: $report"
        cat "$report"
      done
      echo "sanitizers: $preset reported faults (see $dir/sanitizer-report.*)" >&2
      exit 1
    fi
    [ "$status" -eq 0 ] || exit "$status"
  done
fi
