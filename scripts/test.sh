#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase's time is printed when the next phase starts; all of them again at the end.
phase_name="" phase_start=$SECONDS phase_times=()
phase() {
  if [ -n "$phase_name" ]; then
    phase_times+=("$phase_name $((SECONDS - phase_start))s")
    echo "== test: $phase_name took $((SECONDS - phase_start))s"
  fi
  phase_name=$1 phase_start=$SECONDS
  [ -z "$phase_name" ] || echo "== test: $phase_name"
}
phase packages
scripts/install-deps.sh
phase checks
# Fast checks first: the include direction of the layers (and the checker's own cases).
scripts/check_layers.sh --self-test
scripts/check_layers.sh
scripts/check_format.sh
phase build
# The sanitizer builds (with the fuzzers) run beside the main build and the tests that follow it,
# at idle priority: they get only the CPU that the build and the tests leave, and the page and the
# two instances leave much of it while they wait on their browsers and windows.
mkdir -p build-sanitizers
sanitizer_log=build-sanitizers/build.log
idle=(nice -n 19)
chrt --idle 0 true 2>/dev/null && idle=(chrt --idle 0)
setsid "${idle[@]}" scripts/sanitizers.sh build >"$sanitizer_log" 2>&1 &
sanitizer_build=$!
# A failed phase stops the script: the background build (its own process group) stops with it.
trap '[ -z "${sanitizer_build:-}" ] || kill -- "-$sanitizer_build" 2>/dev/null || true' EXIT
scripts/build.sh build
phase ctest
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
phase page
# The page in headless Chromium (tests/page). Each file starts its own server (on a free port) and
# its own browser, and writes only files of its own, so the files run side by side, one per core.
(cd tests/page && npm ci --no-audit --no-fund &&
  VARNOLT_BUILD_DIR="$PWD/../../build" node --test --test-concurrency="$(nproc)")
phase two-instances
# Two real instances through the test relay, used through their windows (tests/e2e).
VARNOLT_BUILD_DIR="$PWD/build" node --test --test-concurrency=1 tests/e2e/
phase sanitizer-builds
# Unit, X11 and integration tests under AddressSanitizer+UBSan and ThreadSanitizer, and the fuzzers
# (from the AddressSanitizer objects): one ninja run, so one job pool keeps every core busy. Its
# output comes here once it is done.
status=0
wait "$sanitizer_build" || status=$?
sanitizer_build=""
cat "$sanitizer_log"
[ "$status" -eq 0 ] || { echo "test: the sanitizer build failed (status $status)" >&2 && exit "$status"; }
phase sanitizer-tests
scripts/sanitizers.sh test
phase fuzzers
scripts/fuzz.sh run
phase ""
echo "== test: phase times: ${phase_times[*]}; total $((SECONDS / 60))m$((SECONDS % 60))s"
