#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# Fast checks first: the include direction of the layers (and the checker's own cases).
scripts/check_layers.sh --self-test
scripts/check_layers.sh
scripts/check_format.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# The page in headless Chromium and in the program's own window (tests/page).
(cd tests/page && npm ci --no-audit --no-fund && VARNOLT_BUILD_DIR="$PWD/../../build" node --test --test-concurrency=1)
# Two real instances through the test relay, used through their windows (tests/e2e).
VARNOLT_BUILD_DIR="$PWD/build" node --test --test-concurrency=1 tests/e2e/
# Unit, X11 and integration tests under AddressSanitizer+UBSan and ThreadSanitizer; then the fuzzers.
scripts/sanitizers.sh
scripts/fuzz.sh
