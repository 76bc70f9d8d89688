#!/usr/bin/env bash
# Builds and runs every test: the dev build (all tests), the ASan+UBSan build (all tests)
# and the ThreadSanitizer build (the unit tests labelled "concurrency"). Non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs="$(nproc)"

# run_preset <preset> "<targets, empty for all>" [ctest arguments...]
run_preset() {
  local preset="$1" targets="$2"; shift 2
  echo "=== $preset: build"
  # shellcheck disable=SC2086
  bash scripts/build.sh "$preset" $targets
  echo "=== $preset: test"
  ctest --test-dir "build/$preset" --output-on-failure -j "$jobs" "$@"
}

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

concurrency_targets="unit_runtime unit_crash unit_platform unit_devices unit_capture unit_monitors unit_cli"

run_preset dev ""
run_preset asan ""
run_preset tsan "$concurrency_targets" -L concurrency
echo "=== all test runs passed"
