#!/usr/bin/env bash
# How many HTTP/2 connections should carry a run's transfers over a lossy
# far-away link? get cran built with its streams on one connection (as
# shipped) against a build that spreads them over four, side by side, over
# nginx (HTTPS, HTTP/2) behind bench/wan_relay.py with DELAY seconds each way
# and, per row, a loss rate per segment (each connection as TCP: a window
# that halves at a loss, a lost segment holding the connection for a round
# trip) on a link of LINK_RATE bytes per second. Full fetch, C transfers in
# flight, medians of RUNS paired runs; curl --parallel (one connection) as a
# reference at each loss rate.
#
#   bash bench/wan_loss.sh   (DELAY=0.025, LOSSES="0 0.001 0.005", LINK_RATE=12500000,
#                             C=100, RUNS=3, PACKAGES=200, MIN_SIZE=1024, MAX_SIZE=80000,
#                             BENCH_DIR=/tmp/vntl-bench-wanloss)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DELAY=${DELAY:-0.025}
LOSSES=${LOSSES:-0 0.001 0.005}
export LINK_RATE=${LINK_RATE:-12500000}
C=${C:-100}
RUNS=${RUNS:-3}
PACKAGES=${PACKAGES:-200}
MAX_SIZE=${MAX_SIZE:-80000}
MIN_SIZE=${MIN_SIZE:-1024}
W=${BENCH_DIR:-/tmp/vntl-bench-wanloss}
mkdir -p "$W"
bench_install nginx-light openssl curl python3
BENCH_CMAKE_ARGS=-DVNTL_HTTP2_CONNECTIONS=1 bench_build build/bench-wan-h2x1 vntl-offline-downloader \
  make-sample-tree >/dev/null
BENCH_CMAKE_ARGS=-DVNTL_HTTP2_CONNECTIONS=4 bench_build build/bench-wan-h2x4 vntl-offline-downloader >/dev/null
ONE=$PWD/build/bench-wan-h2x1/vntl-offline-downloader
FOUR=$PWD/build/bench-wan-h2x4/vntl-offline-downloader

TREE="$W/tree-$PACKAGES-$MIN_SIZE-$MAX_SIZE"
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  build/bench-wan-h2x1/make-sample-tree "$TREE" --packages "$PACKAGES" --checkpoints 10 --min-size "$MIN_SIZE" \
    --max-size "$MAX_SIZE" --skew 1 --bioc-packages 1 >/dev/null
  touch "$TREE.done"
fi
LIST="$W/urls.list"
(cd "$TREE" && { echo v3/version.txt; find v3/2 -type f | sort; echo distros/v1/distros.json;
  find sysreqs/v1 -type f | sort; }) >"$LIST"
BYTES=$(cd "$TREE" && xargs stat -c %s <"$LIST" | awk '{s+=$1} END {printf "%.1f", s/1e6}')
bench_https_service "$W" "$TREE"

connections() { cat "$W/connections" 2>/dev/null || echo 0; }
count() {
  local before; before=$(connections)
  "$@" >/dev/null 2>&1 || true
  echo $(($(connections) - before))
}

echo "files: $(wc -l <"$LIST"), $BYTES MB; one-way delay ${DELAY}s; link $LINK_RATE B/s; C = $C"
printf '%-7s %12s %12s %7s %10s %14s\n' loss "1 conn (s)" "4 conns (s)" ratio "curl (s)" connections
D="$W/dest"
for loss in $LOSSES; do
  LOSS=$loss bench_relay "$W" "$DELAY"
  get() { echo "rm -rf $D && exec $1 get cran --destination $D --vntl-version 2022.07.2 --base-url $BASE --concurrency $C --retries 3 --quiet"; }
  CFG="$W/curl.cfg"
  awk -v b="$BASE" -v d="$D" '{print "url = \"" b "/" $0 "\"\noutput = \"" d "/" $0 "\""}' "$LIST" >"$CFG"
  read -r a b r < <(bench_paired "$RUNS" "$(get "$ONE")" "$(get "$FOUR")")
  read -r c _ _ < <(bench_paired 1 "rm -rf $D && exec curl -s --fail --cacert $W/cert.pem --create-dirs --parallel --parallel-max $C -K $CFG" "true")
  ca=$(count sh -c "$(get "$ONE")"); cb=$(count sh -c "$(get "$FOUR")")
  printf '%-7s %12s %12s %7s %10s %14s\n' "$loss" "$a" "$b" "$r" "$c" "$ca / $cb"
  kill "$RELAY" 2>/dev/null || true
done
