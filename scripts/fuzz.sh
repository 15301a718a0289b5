#!/usr/bin/env bash
# Builds the libFuzzer programs (the Asan configuration of the sanitizers preset, in
# build-sanitizers) and runs them side by side, each for a bounded time, starting from the seeds in
# tests/fuzz/corpus/<program>/. A finding fails the script with the failing input saved under
# build-sanitizers/fuzz/findings/.
# Arguments: [build|run]: only the build or only the runs (default: both).
# Environment: VARNOLT_FUZZ_SECONDS (default 25) per program; VARNOLT_FUZZ_BUILD_JOBS (default:
# the number of cores) for the build.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VARNOLT_FUZZ_SECONDS:-25}
build_jobs=${VARNOLT_FUZZ_BUILD_JOBS:-$(nproc)}
dir=build-sanitizers
work=$dir/fuzz
step=${1:-all}
case "$step" in all | build | run) ;; *) echo "fuzz: unknown step '$step' (build or run)" >&2 && exit 2 ;; esac
fuzzers=()
for src in tests/fuzz/*_fuzz.cpp; do fuzzers+=("$(basename "$src" .cpp)"); done

if [ "$step" != run ]; then
  cmake --preset sanitizers >/dev/null
  ninja -C "$dir" -j "$build_jobs" "${fuzzers[@]/%/:Asan}"
fi

if [ "$step" != build ]; then
  mkdir -p "$work/findings"
  # Each program is one process on one core; they run at the same time.
  pids=()
  for name in "${fuzzers[@]}"; do
    corpus="$work/corpus/$name"
    mkdir -p "$corpus"
    [ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
    echo "== fuzz: $name for ${seconds}s"
    "$dir/tests/fuzz/Asan/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$work/findings/$name-" "$corpus" >"$work/findings/$name.log" 2>&1 &
    pids+=($!)
  done
  failed=()
  for i in "${!fuzzers[@]}"; do
    name=${fuzzers[$i]}
    if wait "${pids[$i]}"; then
      echo "== fuzz: $name"
      grep -E '^stat::number_of_executed_units|^Done' "$work/findings/$name.log" || true
    else
      echo "== fuzz: $name found a failing input"
      tail -n 60 "$work/findings/$name.log"
      failed+=("$name")
    fi
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz: ${failed[*]} found failing inputs (see $work/findings/)" >&2
    exit 1
  fi
fi
