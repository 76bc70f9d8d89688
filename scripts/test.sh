#!/usr/bin/env bash
# Builds and runs every test: the dev build (all tests), the ASan+UBSan build (all tests)
# and the ThreadSanitizer build (the tests labelled "concurrency"). Non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

run_preset() {
  local preset="$1"; shift
  echo "=== $preset: build"
  bash scripts/build.sh "$preset"
  echo "=== $preset: test"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

run_preset dev
run_preset asan
run_preset tsan -L concurrency
echo "=== all test runs passed"
