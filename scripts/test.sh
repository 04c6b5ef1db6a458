#!/usr/bin/env bash
# Installs what is needed, builds the program and its tests twice (a normal
# build and one with address and undefined-behaviour sanitizers), and runs
# every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
JOBS=${JOBS:-2}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900)
}

echo "== build and test (release)"
run_suite build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== build and test (address + undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DVNTL_SANITIZE=ON
