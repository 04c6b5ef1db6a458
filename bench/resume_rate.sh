#!/usr/bin/env bash
# Two benchmarks of the download engine on a flaky or limited link, beside
# the peers users fall back on:
#
# Resume: a 50 MB archive from a service that closes every connection after
#   4 MB. Each tool gets the attempts that get cran's default --retries
#   gives (10), curl and wget with one second between them; the table shows whether it completed, the bytes the service
#   sent in all (as a multiple of the file's size) and the wall time.
#
# Rate: 40 MB in 20 files with 10 workers under --limit-rate 2M; the table
#   shows the lowest and highest average over every 5-second window of the
#   run (bytes on disk, sampled every 0.25 s), against the limit.
#
#   bench/resume_rate.sh
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench}/resume
BUILD=build/bench
mkdir -p "$BENCH_DIR"
. bench/lib.sh

bench_install curl wget aria2 time
bench_build "$BUILD" bench_engine bench_faulty_server >/dev/null

ROOT="$BENCH_DIR/root"
SIZE=$((50 * 1024 * 1024))
if [ ! -f "$ROOT/pkg.tar.gz" ]; then
  mkdir -p "$ROOT/rate"
  head -c "$SIZE" /dev/urandom >"$ROOT/pkg.tar.gz"
  for i in $(seq 20); do head -c $((2 * 1024 * 1024)) /dev/urandom >"$ROOT/rate/f$i"; done
fi

rm -f "$BENCH_DIR/ctl"; mkfifo "$BENCH_DIR/ctl"
"$BUILD/bench_faulty_server" "$ROOT" /pkg.tar.gz $((4 * 1024 * 1024)) <"$BENCH_DIR/ctl" \
  >"$BENCH_DIR/server.out" &
SERVER=$!
exec 3>"$BENCH_DIR/ctl"
trap 'exec 3>&-; wait $SERVER 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
BASE=$(head -1 "$BENCH_DIR/server.out")
stats() { curl -s "$BASE/__sync_server/stats" | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
reset() { curl -s "$BASE/__sync_server/reset" >/dev/null; }

DEST="$BENCH_DIR/dest"
echo "Resume: $SIZE bytes, every connection closed after 4 MiB, 10 attempts"
printf '%-34s %10s %14s %10s\n' "tool" "complete" "sent / size" "wall (s)"
try() {
  local name=$1; shift
  rm -rf "$DEST"; mkdir -p "$DEST"; reset
  local start end ok
  start=$(date +%s.%N)
  (cd "$DEST" && "$@") >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  ok=no; cmp -s "$ROOT/pkg.tar.gz" "$DEST/pkg.tar.gz" && ok=yes
  printf '%-34s %10s %14s %10s\n' "$name" "$ok" \
    "$(awk -v b="$(stats body_bytes)" -v s="$SIZE" 'BEGIN{printf "%.2f", b/s}')" \
    "$(awk -v a="$start" -v b="$end" 'BEGIN{printf "%.2f", b-a}')"
}
echo "pkg.tar.gz" >"$BENCH_DIR/one.list"
try "engine (get cran's defaults)" "$PWD/$BUILD/bench_engine" "$BASE" "$BENCH_DIR/one.list" . --retries 10
try "curl --retry 10" curl -s --fail --retry 10 --retry-delay 1 --retry-all-errors -o pkg.tar.gz "$BASE/pkg.tar.gz"
try "curl --retry 10 -C -" curl -s --fail --retry 10 --retry-delay 1 --retry-all-errors -C - -o pkg.tar.gz "$BASE/pkg.tar.gz"
try "wget -c --tries=10" wget -q -c --tries=10 --waitretry=1 "$BASE/pkg.tar.gz"
try "wget -c (default 20 tries)" wget -q -c --waitretry=1 "$BASE/pkg.tar.gz"
try "aria2c --max-tries=10" aria2c -q --max-tries=10 --retry-wait=1 --file-allocation=none "$BASE/pkg.tar.gz"
try "aria2c (default 5 tries)" aria2c -q --retry-wait=1 --file-allocation=none "$BASE/pkg.tar.gz"

echo
RATE=$((2 * 1024 * 1024))
echo "Rate: 20 files of 2 MiB, 10 workers, --limit-rate 2M ($RATE bytes/s), 5-second windows"
ls "$ROOT/rate" | sed 's|^|rate/|' >"$BENCH_DIR/rate.list"
rm -rf "$DEST"; mkdir -p "$DEST"; reset
"$BUILD/bench_engine" "$BASE" "$BENCH_DIR/rate.list" "$DEST" --workers 10 --rate $RATE \
  >"$BENCH_DIR/rate.out" &
RUN=$!
: >"$BENCH_DIR/samples"
# Bytes received, as the destination holds them (the service's own count
# runs ahead by what the sockets buffer).
while kill -0 $RUN 2>/dev/null; do
  echo "$(date +%s.%N) $(find "$DEST" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}')" \
    >>"$BENCH_DIR/samples"
  sleep 0.25
done
wait $RUN
awk -v rate=$RATE '
  { t[NR]=$1; b[NR]=$2 }
  END {
    lo=1e18; hi=0
    for (i=1; i<=NR; i++) for (j=i; j<=NR; j++) if (t[j]-t[i] >= 5) {
      r=(b[j]-b[i])/(t[j]-t[i]); if (r<lo) lo=r; if (r>hi) hi=r; break }
    printf "total %.1f s, windows: lowest %.3f x limit, highest %.3f x limit\n", t[NR]-t[1], lo/rate, hi/rate
  }' "$BENCH_DIR/samples"
cat "$BENCH_DIR/rate.out"
