#!/usr/bin/env bash
# get cran over a far-away HTTPS link, beside curl --parallel: nginx (Debian's
# nginx-light) serves a generated tree over HTTPS with HTTP/2 offered and a
# private CA (openssl); bench/wan_relay.py in front of it holds every byte
# DELAY seconds each way and charges a round trip per new connection.
# For C = 10 and C = 100: (a) a full fetch, (b) a no-change pass (curl: a
# HEAD per file); medians of RUNS paired runs (bench_paired), the ratio to
# curl, and the TCP connections of one run of each.
#
#   bash bench/wan.sh        (DELAY=0.025 seconds each way, RUNS=3, CS="10 100",
#                             PACKAGES=1000, BENCH_DIR=/tmp/vntl-bench-wan)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
DELAY=${DELAY:-0.025}
RUNS=${RUNS:-3}
PACKAGES=${PACKAGES:-1000}
W=${BENCH_DIR:-/tmp/vntl-bench-wan}
BUILD=build/bench-wan
mkdir -p "$W"
bench_install nginx-light openssl curl python3
bench_build "$BUILD" vntl-offline-downloader make-sample-tree >/dev/null
BIN=$PWD/$BUILD/vntl-offline-downloader

TREE="$W/tree-$PACKAGES"
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  "$BUILD/make-sample-tree" "$TREE" --packages "$PACKAGES" --checkpoints 10 --min-size 1024 \
    --max-size 40000 --bioc-packages 1 >/dev/null
  touch "$TREE.done"
fi
LIST="$W/urls.list"
(cd "$TREE" && { echo v3/version.txt; find v3/2 -type f | sort; echo distros/v1/distros.json;
  find sysreqs/v1 -type f | sort; }) >"$LIST"

bench_https_service "$W" "$TREE"
bench_relay "$W" "$DELAY"
FILES=$(wc -l <"$LIST")
echo "files: $FILES; one-way delay ${DELAY}s; HTTPS with HTTP/2 offered; service $BASE"

connections() { cat "$W/connections" 2>/dev/null || echo 0; }
# One run of a command; prints the connections it opened.
count() {
  local before; before=$(connections)
  "$@" >/dev/null 2>&1 || true
  echo $(($(connections) - before))
}

printf '%-16s %4s %10s %10s %7s %14s\n' run C "get cran" curl ratio "connections"
for C in ${CS:-10 100}; do
  D="$W/dest"
  CFG="$W/curl-$C.cfg"
  awk -v b="$BASE" -v d="$D" '{print "url = \"" b "/" $0 "\"\noutput = \"" d "/" $0 "\""}' "$LIST" >"$CFG"
  HCFG="$W/curl-head-$C.cfg"
  awk -v b="$BASE" '{print "url = \"" b "/" $0 "\"\noutput = \"/dev/null\""}' "$LIST" >"$HCFG"
  GET="$BIN get cran --destination $D --vntl-version 2022.07.2 --base-url $BASE --concurrency $C --retries 1 --quiet"
  CURL="curl -s --fail --create-dirs --cacert $W/cert.pem --parallel --parallel-max $C"
  read -r a b r < <(bench_paired "$RUNS" "rm -rf $D && exec $GET" "rm -rf $D && exec $CURL -K $CFG")
  rm -rf "$D"; ca=$(count sh -c "$GET"); rm -rf "$D"; cb=$(count sh -c "$CURL -K $CFG")
  printf '%-16s %4s %10s %10s %7s %14s\n' "full fetch" "$C" "$a" "$b" "$r" "$ca / $cb"
  rm -rf "$D"; sh -c "$GET" >/dev/null 2>&1
  read -r a b r < <(bench_paired "$RUNS" "exec $GET" "exec $CURL --head -K $HCFG")
  ca=$(count $GET); cb=$(count $CURL --head -K "$HCFG")
  printf '%-16s %4s %10s %10s %7s %14s\n' "no-change pass" "$C" "$a" "$b" "$r" "$ca / $cb"
done
