#!/usr/bin/env bash
# Configures and builds every target (program, tests, tools, benchmarks) in
# every build type with each compiler, plain and with each sanitizer set, and
# writes a table of results, warning counts and times. On demand; not CI.
#
#   bash scripts/build-matrix.sh                  every cell
#   bash scripts/build-matrix.sh g++:Release:tsan clang++-19:Debug:plain ...
#
# A cell is COMPILER:BUILD_TYPE:VARIANT, VARIANT one of plain, sanitize
# (VNTL_SANITIZE) and tsan (VNTL_TSAN). Warnings are counted, not fatal.
# Results: build/matrix/results.md; each cell's log: build/matrix/CELL.log.
# Build trees are removed after each cell unless KEEP=1.
#
# clang 14 is not in the default set: Debian 12's clang 14 cannot compile
# g++ 12's std::expected (the library enables it only for compilers with
# conditionally trivial special members, which clang 14 lacks), and its own
# libc++ 14 has no <expected>. clang 19 from Debian 12's updates reads g++
# 12's headers; clang++-14 can still be named as a cell to see that failure.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
. scripts/lib/apt.sh
steps_start build-matrix
JOBS=${JOBS:-2}

if ! command -v clang++-19 >/dev/null || [ ! -d /usr/lib/llvm-19/lib/clang/19/lib/linux ]; then
  step "Installing clang 19" apt_install clang-19 libclang-rt-19-dev
fi

cells=("$@")
if [ ${#cells[@]} -eq 0 ]; then
  for cxx in g++ clang++-19; do
    for type in Debug Release RelWithDebInfo MinSizeRel; do
      for variant in plain sanitize tsan; do cells+=("$cxx:$type:$variant"); done
    done
  done
fi

out=build/matrix
mkdir -p "$out"
results=$out/results.md
if [ ! -s "$results" ]; then
  printf '| compiler | build type | variant | result | warnings | time |\n|---|---|---|---|---|---|\n' >"$results"
fi

failed=0
for cell in "${cells[@]}"; do
  IFS=: read -r cxx type variant <<<"$cell"
  flags=()
  case $variant in
    plain) ;;
    sanitize) flags+=(-DVNTL_SANITIZE=ON) ;;
    tsan) flags+=(-DVNTL_TSAN=ON) ;;
    *) echo "unknown variant in $cell" >&2; exit 2 ;;
  esac
  name=${cxx//+/x}-$type-$variant
  dir=$out/$name
  log=$out/$name.log
  rm -rf "$dir"
  start=$SECONDS
  result=ok
  {
    CXX=$cxx cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${flags[@]}" &&
      cmake --build "$dir" -j "$JOBS"
  } >"$log" 2>&1 || result=FAILED
  secs=$((SECONDS - start))
  warnings=$(grep -c 'warning:' "$log" || true)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$cxx" "$type" "$variant" "$result" "$warnings" \
    "$(steps_duration "$secs")" >>"$results"
  echo "== $cell: $result, $warnings warnings, $(steps_duration "$secs")"
  [ "$result" = ok ] || failed=$((failed + 1))
  [ "${KEEP:-0}" = 1 ] || rm -rf "$dir"
done
echo "== results in $results"
[ "$failed" -eq 0 ]
