#!/usr/bin/env bash
# Benchmark of the download engine against the local sync service, with 10
# workers, beside curl --parallel and aria2c on the same list of files:
#   (a) every file fetched into an empty directory;
#   (b) the same batch again, every file present (HEAD requests only).
#
#   bench/engine.sh [FILES] [MAX_SIZE_BYTES]
#
# Builds a Release tree in build/bench, writes the sample data once into
# $BENCH_DIR (default /tmp/vntl-bench) and prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MAX_SIZE=${2:-5242880}
WORKERS=10
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench}
BUILD=build/bench

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVNTL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${JOBS:-2}" --target bench_engine make-sample-tree sync-server >/dev/null

DATA="$BENCH_DIR/tree-$FILES-$MAX_SIZE"
LIST="$DATA.list"
if [ ! -f "$LIST" ]; then
  rm -rf "$DATA"
  "$BUILD/make-sample-tree" "$DATA" --packages "$FILES" --checkpoints 10 --min-size 1024 \
    --max-size "$MAX_SIZE" --skew 4 --bioc-packages 1 --list "$LIST.tmp"
  mv "$LIST.tmp" "$LIST"
fi
BYTES=$(awk -v d="$DATA" '{print d "/" $0}' "$LIST" | xargs stat -c %s | awk '{s+=$1} END {print s}')

"$BUILD/sync-server" "$DATA" 0 --threads 64 >"$BENCH_DIR/server.out" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
BASE=$(head -1 "$BENCH_DIR/server.out")

# The service's counter, less the connection of this query itself.
connections() { curl -s "$BASE/__sync_server/stats" | sed -n 's/.*"connections":\([0-9]*\).*/\1/p' | awk '{print $1 - 1}'; }
reset() { curl -s "$BASE/__sync_server/reset" >/dev/null; }
# Runs a command, printing "<wall seconds> <peak RSS in MB>".
measure() {
  /usr/bin/time -f "%e %M" -o "$BENCH_DIR/time.out" "$@" >/dev/null 2>"$BENCH_DIR/cmd.err" || {
    cat "$BENCH_DIR/cmd.err" >&2; return 1; }
  awk '{printf "%s %.1f\n", $1, $2/1024}' "$BENCH_DIR/time.out"
}

DEST="$BENCH_DIR/dest"
sync
echo "files: $(wc -l <"$LIST"), bytes: $BYTES, workers: $WORKERS, service: $BASE"
printf '%-28s %10s %12s %12s\n' "run" "wall (s)" "peak RSS MB" "connections"

row() { printf '%-28s %10s %12s %12s\n' "$1" "$2" "$3" "$4"; }

# The engine.
rm -rf "$DEST"; mkdir -p "$DEST"; reset
read -r t m < <(measure "$BUILD/bench_engine" "$BASE" "$LIST" "$DEST" --workers $WORKERS)
row "engine (a) fetch" "$t" "$m" "$(connections)"
reset
read -r t m < <(measure "$BUILD/bench_engine" "$BASE" "$LIST" "$DEST" --workers $WORKERS)
row "engine (b) all present" "$t" "$m" "$(connections)"

# curl --parallel.
CFG_GET="$BENCH_DIR/curl-get.cfg"; CFG_HEAD="$BENCH_DIR/curl-head.cfg"
awk -v b="$BASE" -v d="$DEST" '{n=$0; sub(".*/", "", n); print "url = \"" b "/" $0 "\"\noutput = \"" d "/" n "\""}' "$LIST" >"$CFG_GET"
awk -v b="$BASE" '{print "url = \"" b "/" $0 "\"\noutput = \"/dev/null\""}' "$LIST" >"$CFG_HEAD"
rm -rf "$DEST"; mkdir -p "$DEST"; reset
read -r t m < <(measure curl -s --fail --parallel --parallel-max $WORKERS -K "$CFG_GET")
row "curl --parallel (a) fetch" "$t" "$m" "$(connections)"
reset
read -r t m < <(measure curl -s --fail --head --parallel --parallel-max $WORKERS -K "$CFG_HEAD")
row "curl --parallel (b) HEAD" "$t" "$m" "$(connections)"

# aria2c.
ARIA="$BENCH_DIR/aria2.in"
awk -v b="$BASE" '{n=$0; sub(".*/", "", n); print b "/" $0 "\n  out=" n}' "$LIST" >"$ARIA"
rm -rf "$DEST"; mkdir -p "$DEST"; reset
read -r t m < <(measure aria2c -q -i "$ARIA" -d "$DEST" -j $WORKERS -x 1 --file-allocation=none \
  --allow-overwrite=true --auto-file-renaming=false --console-log-level=error)
row "aria2c (a) fetch" "$t" "$m" "$(connections)"
rm -rf "$DEST"
