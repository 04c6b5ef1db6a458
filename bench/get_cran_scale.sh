#!/usr/bin/env bash
# Peak memory of a full `get cran` (not a dry run) as the number of package
# archives grows: two generated trees of small archives (1-4 KB, every second
# package with a README), 50,000 and 100,000 package versions by default,
# each fetched into an empty destination from the local sync service.
# Prints, for each run, the archives fetched, the wall time and the peak
# resident memory, then the growth of that peak per archive between the two.
# Targets: below 150 MB at the larger size, at most 1 KB per archive.
#
#   bench/get_cran_scale.sh [SMALL] [LARGE] [SNAPSHOTS]
#
# Builds a Release tree in build/bench-scale; the trees are written once
# into $BENCH_DIR (default /tmp/vntl-bench-scale) and kept for later runs.
set -euo pipefail
cd "$(dirname "$0")/.."
SMALL=${1:-50000}
LARGE=${2:-100000}
SNAPSHOTS=${3:-10}
WORKERS=10
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench-scale}
BUILD=build/bench-scale
mkdir -p "$BENCH_DIR"
. bench/lib.sh

bench_build "$BUILD" vntl-offline-downloader make-sample-tree sync-server >/dev/null

tree() {
  local data="$BENCH_DIR/tree-$1-$SNAPSHOTS"
  if [ ! -f "$data.done" ]; then
    rm -rf "$data"
    echo "== generating $1 package versions in $data" >&2
    "$BUILD/make-sample-tree" "$data" --packages "$1" --checkpoints "$SNAPSHOTS" --min-size 1024 \
      --max-size 4096 --bioc-packages 1 >/dev/null
    touch "$data.done"
  fi
  echo "$data"
}

SERVER=""
stop_server() {
  if [ -n "$SERVER" ]; then
    kill "$SERVER" 2>/dev/null || true
    wait "$SERVER" 2>/dev/null || true
    SERVER=""
  fi
}
trap stop_server EXIT

# Serves the tree of $1 package versions, fetches it all into an empty
# destination and prints "<archives> <wall seconds> <peak RSS in KB>".
run() {
  local data dest base
  data=$(tree "$1")
  dest="$BENCH_DIR/dest"
  rm -rf "$dest" "$BENCH_DIR/server.out"
  "$BUILD/sync-server" "$data" 0 --threads 64 >"$BENCH_DIR/server.out" &
  SERVER=$!
  for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
  base=$(head -1 "$BENCH_DIR/server.out")
  sync
  /usr/bin/time -f "%e %M" -o "$BENCH_DIR/time.out" "$BUILD/vntl-offline-downloader" get cran \
    --destination "$dest" --vntl-version 2022.07.2 --base-url "$base" --concurrency "$WORKERS" \
    --retries 1 --quiet >/dev/null 2>"$BENCH_DIR/cmd.err" || {
    cat "$BENCH_DIR/cmd.err" >&2
    return 1
  }
  stop_server
  echo "$(find "$dest"/v3/*/packages -type f | wc -l) $(cat "$BENCH_DIR/time.out")"
  rm -rf "$dest"
}

read -r smallN smallT smallM < <(run "$SMALL")
read -r largeN largeT largeM < <(run "$LARGE")

printf '%-26s %10s %10s %14s\n' "package versions" "archives" "wall (s)" "peak RSS MB"
row() { printf '%-26s %10s %10s %14s\n' "$1" "$2" "$3" "$(awk -v k="$4" 'BEGIN{printf "%.1f", k/1024}')"; }
row "$SMALL" "$smallN" "$smallT" "$smallM"
row "$LARGE" "$largeN" "$largeT" "$largeM"
echo
awk -v n1="$smallN" -v n2="$largeN" -v m1="$smallM" -v m2="$largeM" 'BEGIN {
  slope = (m2 - m1) * 1024 / (n2 - n1); peak = m2 / 1024
  printf "peak memory:  %.1f MB          (target < 150)    %s\n", peak, (peak < 150 ? "ok" : "MISSED")
  printf "per archive:  %.0f bytes        (target <= 1024)  %s\n", slope, (slope <= 1024 ? "ok" : "MISSED")
}'
