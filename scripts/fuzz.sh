#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a while.
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET]   (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The fuzzers need a clang that reads g++ 12's C++23 library headers.
if ! command -v clang++-19 >/dev/null; then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends clang-19 libclang-rt-19-dev
fi
# clang warns about a deprecated library helper inside std::stable_sort.
CXX=clang++-19 CXXFLAGS=-Wno-deprecated-declarations cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVNTL_FUZZ=ON -DVNTL_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "${JOBS:-2}"
secs=${1:-120}
for f in build/fuzz/fuzz_*; do
  corpus=build/fuzz/corpus/$(basename "$f")
  mkdir -p "$corpus"
  echo "== $(basename "$f") for ${secs}s"
  "$f" -max_total_time="$secs" -max_len=65536 "$corpus"
done
