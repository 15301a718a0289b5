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
scripts/install-deps.sh test
phase checks
# Fast checks first: the include direction of the layers (and the checker's own cases).
scripts/check_layers.sh --self-test
scripts/check_layers.sh
scripts/check_format.sh
phase build
scripts/build.sh build
# The sanitizer builds (with the fuzzers) run beside the tests that follow, which leave much of the
# CPU unused while they wait on their browsers, windows and relays. They run at the usual priority:
# at a lower one, other work on a busy machine would starve them.
mkdir -p build-sanitizers
sanitizer_log=build-sanitizers/build.log
setsid --wait scripts/sanitizers.sh build >"$sanitizer_log" 2>&1 &
sanitizer_build=$!
# A failed phase stops the script, and the background build (its own session) with it.
trap '[ -z "${sanitizer_build:-}" ] || pkill -TERM -s "$sanitizer_build" || true' EXIT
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
phase sanitizer-builds-rest
# Unit, X11 and integration tests under AddressSanitizer+UBSan and ThreadSanitizer, and the fuzzers
# (from the AddressSanitizer objects): one ninja run, so one job pool keeps every core busy. This
# phase is the part of it that the tests above did not hide; its output comes here once it is done.
status=0
wait "$sanitizer_build" || status=$?
sanitizer_build=""
cat "$sanitizer_log"
phase_times+=("(sanitizer-builds $(grep -o 'took [0-9]*s' "$sanitizer_log" | tail -1 | cut -c6-) in all)")
[ "$status" -eq 0 ] || { echo "test: the sanitizer build failed (status $status)" >&2 && exit "$status"; }
phase sanitizer-tests
scripts/sanitizers.sh test
phase fuzzers
scripts/fuzz.sh run
phase ""
echo "== test: phase times: ${phase_times[*]}; total $((SECONDS / 60))m$((SECONDS % 60))s"
