#!/usr/bin/env bash
# Peak memory of `get cran --dryrun` over a long index whose last checkpoint
# names many packages (see bench/cran_memory_tree.cpp): the run fetches the
# index and the last checkpoint from the local sync service and builds the
# package and README lists. Target: at most 200 MB resident.
#
#   bench/get_cran_memory.sh [SNAPSHOTS] [PACKAGES] [PROGRAM]
#
# PROGRAM (default: the one built here) lets another build be measured on the
# same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
SNAPSHOTS=${1:-100000}
PACKAGES=${2:-300000}
BUILD=build/bench-release
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench-memory}
mkdir -p "$BENCH_DIR"
. bench/lib.sh
bench_build "$BUILD" vntl-offline-downloader sync-server bench_cran_memory_tree >/dev/null
PROGRAM=${3:-$BUILD/vntl-offline-downloader}

DATA="$BENCH_DIR/tree-$SNAPSHOTS-$PACKAGES"
if [ ! -f "$DATA.last" ]; then
  rm -rf "$DATA"
  "$BUILD/bench_cran_memory_tree" "$DATA" "$SNAPSHOTS" "$PACKAGES" >"$DATA.last.tmp"
  mv "$DATA.last.tmp" "$DATA.last"
fi
LAST=$(cat "$DATA.last")

rm -f "$BENCH_DIR/server.out"
"$BUILD/sync-server" "$DATA" 0 >"$BENCH_DIR/server.out" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
BASE=$(head -1 "$BENCH_DIR/server.out")

echo "index: $(du -h "$DATA/v3/2/checkpoints.json" | cut -f1), last checkpoint: $(du -h "$DATA/v3/2/checkpoints/$LAST.json" | cut -f1)"
/usr/bin/time -f "wall %e s, peak resident %M KB" "$PROGRAM" get cran --dryrun --destination "$BENCH_DIR/dest" \
  --vntl-version 2022.07.2 --base-url "$BASE" --starting-snapshot "$LAST" --concurrency 4 --retries 1
