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
phase sanitizer+fuzz-builds
# Unit, X11 and integration tests under AddressSanitizer+UBSan and ThreadSanitizer; then the fuzzers.
# The fuzz build runs beside the sanitizer build on two of the job slots, so the cores left idle
# by either one's longest compiles do the other's work; the tests only start once both are built.
fuzz_log=build/fuzz-build.log
VARNOLT_FUZZ_BUILD_JOBS=2 setsid scripts/fuzz.sh build >"$fuzz_log" 2>&1 &
fuzz_build=$!
trap 'kill -- -"$fuzz_build" 2>/dev/null || true' EXIT
scripts/sanitizers.sh build
if ! wait "$fuzz_build"; then
  tail -n 80 "$fuzz_log"
  echo "test: the fuzz build failed (see $fuzz_log)" >&2
  exit 1
fi
trap - EXIT
phase sanitizer-tests
scripts/sanitizers.sh test
phase fuzzers
scripts/fuzz.sh run
phase ""
echo "== test: phase times: ${phase_times[*]}; total $((SECONDS / 60))m$((SECONDS % 60))s"
