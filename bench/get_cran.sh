#!/usr/bin/env bash
# Benchmark of `get cran` against the local sync service on a generated tree
# (20,000 package versions, every second one with a README, 100 snapshots),
# side by side with curl --parallel --parallel-max 10 on the same URL list:
#   (a) a full run into an empty destination, and curl fetching every file;
#   (b) a second, no-change run, and curl sending a HEAD request per file.
# Targets: (a) at most 1.15 x curl's wall time, (b) at most 1.15 x curl's
# HEAD pass, peak memory of get cran below 150 MB.
#
#   bench/get_cran.sh [PACKAGES] [SNAPSHOTS] [MAX_SIZE_BYTES]
#
# Builds a Release tree in build/bench-getcran, writes the sample data once
# into $BENCH_DIR (default /tmp/vntl-bench-getcran) and prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=${1:-20000}
SNAPSHOTS=${2:-100}
MAX_SIZE=${3:-5242880}
WORKERS=10
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench-getcran}
BUILD=build/bench-getcran
mkdir -p "$BENCH_DIR"
. bench/lib.sh

bench_build "$BUILD" vntl-offline-downloader make-sample-tree sync-server >/dev/null

DATA="$BENCH_DIR/tree-$PACKAGES-$SNAPSHOTS-$MAX_SIZE"
if [ ! -f "$DATA.done" ]; then
  rm -rf "$DATA"
  "$BUILD/make-sample-tree" "$DATA" --packages "$PACKAGES" --checkpoints "$SNAPSHOTS" --min-size 1024 \
    --max-size "$MAX_SIZE" --skew 4 --bioc-packages 1
  touch "$DATA.done"
fi

# Every file a full get cran fetches, as paths below the base URL: the
# version file, the v3 data (index, checkpoints, packages, READMEs), the
# supported-systems list and the rules.
LIST="$BENCH_DIR/urls.list"
(
  cd "$DATA"
  echo v3/version.txt
  find v3/2 -type f | sort
  echo distros/v1/distros.json
  find sysreqs/v1 -type f | sort
) >"$LIST"
FILES=$(wc -l <"$LIST")
BYTES=$(cd "$DATA" && xargs stat -c %s <"$LIST" | awk '{s+=$1} END {printf "%.0f", s}')

"$BUILD/sync-server" "$DATA" 0 --threads 64 >"$BENCH_DIR/server.out" &
SERVER=$!
trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
BASE=$(head -1 "$BENCH_DIR/server.out")

# Runs a command, printing "<wall seconds> <peak RSS in MB>".
measure() {
  /usr/bin/time -f "%e %M" -o "$BENCH_DIR/time.out" "$@" >/dev/null 2>"$BENCH_DIR/cmd.err" || {
    cat "$BENCH_DIR/cmd.err" >&2
    return 1
  }
  awk '{printf "%s %.1f\n", $1, $2/1024}' "$BENCH_DIR/time.out"
}
requests() { curl -s "$BASE/__sync_server/stats" | sed -n 's/.*"requests":\([0-9]*\).*/\1/p' ; }
reset() { curl -s "$BASE/__sync_server/reset" >/dev/null; }

DEST="$BENCH_DIR/dest"
GETCRAN=("$BUILD/vntl-offline-downloader" get cran --destination "$DEST" --vntl-version 2022.07.2
  --base-url "$BASE" --concurrency "$WORKERS" --retries 1 --quiet)

CFG_GET="$BENCH_DIR/curl-get.cfg"
CFG_HEAD="$BENCH_DIR/curl-head.cfg"
awk -v b="$BASE" -v d="$DEST" '{print "url = \"" b "/" $0 "\"\noutput = \"" d "/" $0 "\""}' "$LIST" >"$CFG_GET"
awk -v b="$BASE" '{print "url = \"" b "/" $0 "\"\noutput = \"/dev/null\""}' "$LIST" >"$CFG_HEAD"
CURL=(curl -s --fail --create-dirs --parallel --parallel-max "$WORKERS")

sync
echo "URLs: $FILES, bytes: $BYTES, snapshots: $SNAPSHOTS, workers: $WORKERS, service: $BASE"
printf '%-34s %10s %12s %10s\n' "run" "wall (s)" "peak RSS MB" "requests"
row() { printf '%-34s %10s %12s %10s\n' "$1" "$2" "$3" "$4"; }

rm -rf "$DEST"; reset
read -r curlA curlAM < <(measure "${CURL[@]}" -K "$CFG_GET")
row "curl --parallel (a) fetch" "$curlA" "$curlAM" "$(requests)"
reset
read -r curlB curlBM < <(measure "${CURL[@]}" --head -K "$CFG_HEAD")
row "curl --parallel (b) HEAD" "$curlB" "$curlBM" "$(requests)"

rm -rf "$DEST"; reset
read -r cranA cranAM < <(measure "${GETCRAN[@]}")
row "get cran (a) full run" "$cranA" "$cranAM" "$(requests)"
reset
read -r cranB cranBM < <(measure "${GETCRAN[@]}")
row "get cran (b) no-change run" "$cranB" "$cranBM" "$(requests)"

rm -rf "$DEST"; reset
read -r verA verAM < <(measure "${GETCRAN[@]}" --verify)
row "get cran --verify (a) full run" "$verA" "$verAM" "$(requests)"
reset
read -r verB verBM < <(measure "${GETCRAN[@]}" --verify)
row "get cran --verify (b) no-change run" "$verB" "$verBM" "$(requests)"
rm -rf "$DEST"

echo
awk -v a="$cranA" -v ca="$curlA" -v b="$cranB" -v cb="$curlB" -v ma="$cranAM" -v mb="$cranBM" -v va="$verA" -v vb="$verB" 'BEGIN {
  ra = a / ca; rb = b / cb; m = (ma > mb ? ma : mb)
  printf "--verify:      %.2f x get cran (target <= 1.1) %s\n", va / a, (va / a <= 1.1 ? "ok" : "MISSED")
  printf "--verify, no change: %.2f x get cran (target <= 1.1) %s\n", vb / b, (vb / b <= 1.1 ? "ok" : "MISSED")
  printf "full run:      %.2f x curl   (target <= 1.15) %s\n", ra, (ra <= 1.15 ? "ok" : "MISSED")
  printf "no-change run: %.2f x curl   (target <= 1.15) %s\n", rb, (rb <= 1.15 ? "ok" : "MISSED")
  printf "peak memory:   %.1f MB       (target < 150)   %s\n", m, (m < 150 ? "ok" : "MISSED")
}'
