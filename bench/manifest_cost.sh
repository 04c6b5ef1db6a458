#!/usr/bin/env bash
# What SHA256SUMS costs a full `get cran`: the program as shipped (every
# fetched file hashed as it streams in, the manifest written at the end)
# against the same source built with -DVNTL_MANIFEST=OFF (no hashing, no
# manifest), in turn, into an empty destination each time, over loopback.
# Target: at most 1.05 x. Also times the no-change run of each.
#
#   bench/manifest_cost.sh [PACKAGES] [RUNS]
#
# RATE=100M adds --limit-rate 100M to every run: a link of about a gigabit,
# where the link and not the cores sets the pace.
# SERVER=nginx (default: Debian's nginx-light over plain HTTP, sending
# files as a real service does) or SERVER=sync (the project's own sync
# service, which shares the cores with the client far more).
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=${1:-20000}
RUNS=${2:-5}
SERVER=${SERVER:-nginx}
W=${BENCH_DIR:-/tmp/vntl-bench-manifest}
mkdir -p "$W"
. bench/lib.sh
bench_install nginx-light

BENCH_CMAKE_ARGS=-DVNTL_MANIFEST=ON bench_build build/bench-manifest-on vntl-offline-downloader \
  make-sample-tree sync-server >/dev/null
BENCH_CMAKE_ARGS=-DVNTL_MANIFEST=OFF bench_build build/bench-manifest-off vntl-offline-downloader >/dev/null
ON=build/bench-manifest-on/vntl-offline-downloader
OFF=build/bench-manifest-off/vntl-offline-downloader

TREE="$W/tree-$PACKAGES"
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  build/bench-manifest-on/make-sample-tree "$TREE" --packages "$PACKAGES" --checkpoints 100 \
    --min-size 1024 --max-size 5242880 --skew 4 --bioc-packages 1 >/dev/null
  touch "$TREE.done"
fi

if [ "$SERVER" = sync ]; then
  build/bench-manifest-on/sync-server "$TREE" 0 --threads 64 >"$W/server.out" &
  BENCH_PIDS="$!"
  trap bench_stop_services EXIT
  for _ in $(seq 100); do [ -s "$W/server.out" ] && break; sleep 0.1; done
  BASE=$(head -1 "$W/server.out")
else
  bench_http_service "$W" "$TREE"
fi

# Prints the wall seconds of one run of BIN into DEST (emptied first unless
# KEEP is set).
one() {
  local bin=$1 dest=$2 t0 t1
  [ -n "${KEEP:-}" ] || rm -rf "$dest"
  sync
  t0=$(date +%s.%N)
  "$bin" get cran --destination "$dest" --vntl-version 2022.07.2 --base-url "$BASE" --concurrency 10 \
    --retries 1 --quiet ${RATE:+--limit-rate "$RATE"} >/dev/null 2>"$W/err" || { cat "$W/err" >&2; exit 1; }
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# RUNS pairs, the order inside each pair alternating; prints the medians of
# each and of the ratios pair by pair.
paired() {
  local rows="" i a b
  for i in $(seq "$RUNS"); do
    if [ $((i % 2)) = 1 ]; then a=$(one "$ON" "$W/dest-on"); b=$(one "$OFF" "$W/dest-off")
    else b=$(one "$OFF" "$W/dest-off"); a=$(one "$ON" "$W/dest-on"); fi
    rows+="$a $b"$'\n'
  done
  printf '%s' "$rows" | awk '
    { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2 }
    function median(v, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { printf "%.3f %.3f %.3f\n", median(a, NR), median(b, NR), median(r, NR) }'
}

echo "tree: $(du -sh "$TREE" | cut -f1), $PACKAGES packages; service: $SERVER at $BASE; $RUNS pairs${RATE:+; --limit-rate $RATE}"
printf '%-22s %12s %12s %8s\n' run "manifest (s)" "without (s)" ratio
read -r a b r < <(paired)
printf '%-22s %12s %12s %8s\n' "full run" "$a" "$b" "$r"
read -r a b r < <(KEEP=1 paired)
printf '%-22s %12s %12s %8s\n' "no-change run" "$a" "$b" "$r"
rm -rf "$W/dest-on" "$W/dest-off"
