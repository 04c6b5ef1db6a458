#!/usr/bin/env bash
# Builds the checkpoint decoding benchmark in Release mode and runs it (optional argument: size in MB).
set -euo pipefail; cd "$(dirname "$0")/.." && cmake -S . -B build/bench-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVNTL_TESTS=OFF >/dev/null && cmake --build build/bench-release --target bench_checkpoint_decode && build/bench-release/bench_checkpoint_decode "$@"
