#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build,
# then the address + undefined-behaviour sanitizer build over the whole suite,
# then the thread sanitizer build over the threaded subsystems.
# KRVL_QUICK=1 runs the normal build only (for a quick local check).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  local label=$1; shift
  bash scripts/build.sh "$dir" "$@"
  echo "== tests: $dir"
  if [ -n "$label" ]; then
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -L "$label"
  else
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  fi
}

# Tests (and benchmarks) on explicitly: CMake keeps options in its cache, so a
# folder once configured without them would otherwise stay without them.
run_suite build "" -DKRVL_BUILD_TESTS=ON -DKRVL_BUILD_BENCH=ON
if [ -f scripts/check-selftest.sh ]; then
  bash scripts/check-selftest.sh build/korvelin
fi
if [ "${KRVL_QUICK:-0}" != "1" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_suite build-asan "" -DKRVL_SANITIZE=address -DKRVL_BUILD_TESTS=ON -DKRVL_BUILD_BENCH=OFF
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  run_suite build-tsan "foundation|tracks|engine" -DKRVL_SANITIZE=thread \
    -DKRVL_BUILD_TESTS=ON -DKRVL_BUILD_BENCH=OFF
fi
echo "All test suites passed."
