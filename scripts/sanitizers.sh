#!/usr/bin/env bash
# Builds the unit and integration tests under AddressSanitizer with UndefinedBehaviorSanitizer,
# then under ThreadSanitizer, and runs them (presets asan and tsan of CMakePresets.json).
# Arguments: the presets to run (default: asan tsan).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(asan tsan)
# Only the programs that the presets' label filter (unit|integration) runs.
targets=()
for src in tests/unit/*_test.cpp tests/integration/*_test.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
for preset in "${presets[@]}"; do
  echo "== sanitizer build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs" --target "${targets[@]}"
  ctest --preset "$preset" --parallel "$jobs"
done
