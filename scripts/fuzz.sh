#!/usr/bin/env bash
# Builds the libFuzzer programs with clang in build-fuzz and runs each for a bounded time,
# starting from the seeds in tests/fuzz/corpus/<program>/. A finding stops the script with the
# failing input saved under build-fuzz/findings/.
# Environment: VARNOLT_FUZZ_SECONDS (default 25) per program.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${VARNOLT_FUZZ_SECONDS:-25}
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOLT_FUZZ=ON >/dev/null
fuzzers=()
for src in tests/fuzz/*_fuzz.cpp; do fuzzers+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" --parallel "$(nproc)" --target "${fuzzers[@]}"

mkdir -p "$dir/findings"
for name in "${fuzzers[@]}"; do
  corpus="$dir/corpus/$name"
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true
  echo "== fuzz: $name for ${seconds}s"
  if ! "$dir/tests/fuzz/$name" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/findings/$name-" "$corpus" >"$dir/findings/$name.log" 2>&1; then
    tail -n 60 "$dir/findings/$name.log"
    echo "fuzz: $name found a failing input (see $dir/findings/)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$dir/findings/$name.log" || true
done
