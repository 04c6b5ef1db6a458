#!/usr/bin/env bash
# Installs what is needed, builds the program and its tests twice (a normal
# build and one with address and undefined-behaviour sanitizers), runs every
# test in both, and runs the download engine's tests under the thread
# sanitizer. One line per step; the output of apt, CMake, the
# compiler and the tests goes to build/logs/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
steps_start test
JOBS=${JOBS:-2}
# Warnings are errors in CI only: a user's own (newer) compiler must not
# break their build, and their release build stays the one the demo made,
# so running the demo and then the tests builds the program once.
WERROR=OFF
if [ -n "${CI:-}" ]; then WERROR=ON; fi

run_suite() {
  local name=$1 dir=$2
  shift 2
  step "Configuring ($name)" cmake -S . -B "$dir" -G Ninja -DVNTL_WERROR="$WERROR" "$@"
  step "Building ($name)" cmake --build "$dir" -j "$JOBS"
  VNTL_LOG_TAIL=80 step "Testing ($name)" ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 900
  # ctest's closing line, for whoever reads the console.
  grep -E "tests passed, [0-9]+ tests failed out of" "$VNTL_LOG" | tail -n 1
}

# The code's formatting is checked in CI, with the formatter the install
# script pins; a user's local edits are theirs to format.
if [ -n "${CI:-}" ]; then step "Checking the formatting" scripts/check-format.sh; fi

run_suite release build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "address + undefined-behaviour sanitizers" build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVNTL_SANITIZE=ON
# The download engine runs beside a progress display thread and the tests'
# local service: its tests run once more under the thread sanitizer.
step "Configuring (thread sanitizer)" cmake -S . -B build/tsan -G Ninja -DVNTL_WERROR="$WERROR" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTL_TSAN=ON
step "Building the engine's tests (thread sanitizer)" cmake --build build/tsan -j "$JOBS" --target test_getter
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt \
  VNTL_LOG_TAIL=80 step "Testing the engine (thread sanitizer)" build/tsan/test_getter
grep -E "^\[  PASSED  \] [0-9]+ tests" "$VNTL_LOG" | tail -n 1
