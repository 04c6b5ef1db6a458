#!/usr/bin/env bash
# What a run costs when a cause shared by every file stops it: `get cran`
# over a generated tree (1,500 package versions) when
#   (a) the service dies once 300 archives have arrived (its process is
#       killed: every later connection is refused), and
#   (b) the destination is a 40 MB file system (tmpfs; needs root) that
#       fills up part way through the archives.
# For each program given (default: this tree's Release build) it prints the
# wall time, the exit status, the attempts after a file's first and the
# files not tried (from --report), the temporary files left behind, and the
# error's last line.
#
#   bench/give_up.sh [PROGRAM...]
#
# Compare two builds, e.g. the one before a change and the one after:
#   bench/give_up.sh /tmp/before/vntl-offline-downloader build/bench-give-up/vntl-offline-downloader
set -euo pipefail
cd "$(dirname "$0")/.."
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench-give-up}
BUILD=build/bench-give-up
mkdir -p "$BENCH_DIR"
. bench/lib.sh
bench_install jq
bench_build "$BUILD" vntl-offline-downloader make-sample-tree sync-server >/dev/null
PROGRAMS=("$@")
[ ${#PROGRAMS[@]} -gt 0 ] || PROGRAMS=("$BUILD/vntl-offline-downloader")

DATA="$BENCH_DIR/tree"
if [ ! -f "$DATA.done" ]; then
  rm -rf "$DATA"
  "$BUILD/make-sample-tree" "$DATA" --packages 1500 --checkpoints 4 --min-size 16384 \
    --max-size 131072 --skew 1 --bioc-packages 1 >/dev/null
  touch "$DATA.done"
fi

SERVER=""
start_server() {
  "$BUILD/sync-server" "$DATA" 0 --threads 64 >"$BENCH_DIR/server.out" &
  SERVER=$!
  for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
  BASE=$(head -1 "$BENCH_DIR/server.out")
}
stop_server() {
  [ -z "$SERVER" ] || { kill "$SERVER" 2>/dev/null; wait "$SERVER" 2>/dev/null || true; }
  SERVER=""
}
MNT="$BENCH_DIR/small"
cleanup() {
  stop_server
  mountpoint -q "$MNT" 2>/dev/null && umount "$MNT"
  true
}
trap cleanup EXIT

printf '%-44s %-6s %8s %5s %8s %10s %6s  %s\n' program case "wall s" exit retried "not tried" temps "last line"
row() {
  local prog=$1 case=$2 dest=$3 secs=$4 status=$5 report=$6 err=$7
  local retried=- nottried=- temps
  if [ -s "$report" ]; then
    retried=$(jq '.total.retried' "$report")
    nottried=$(jq '.total.not_tried // "-"' "$report")
  fi
  temps=$( (find "$dest" -name ".vntl-*.part" -o -name ".vntl-*.meta" 2>/dev/null || true) | wc -l)
  printf '%-44s %-6s %8s %5s %8s %10s %6s  %s\n' "$prog" "$case" "$secs" "$status" "$retried" \
    "$nottried" "$temps" "$(tail -1 "$err" | cut -c1-110)"
}

run_get() {
  local prog=$1 dest=$2 report=$3 err=$4
  local t0 status
  t0=$(date +%s.%N)
  set +e
  "$prog" get cran --destination "$dest" --vntl-version 2022.07.2 --base-url "$BASE" \
    --concurrency 10 --quiet --report "$report" >/dev/null 2>"$err"
  status=$?
  set -e
  LAST_SECS=$(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }')
  LAST_STATUS=$status
}

for prog in "${PROGRAMS[@]}"; do
  # (a) the service dies part way through the archives.
  DEST="$BENCH_DIR/dest-dying"
  rm -rf "$DEST"
  start_server
  run_get "$prog" "$DEST" "$BENCH_DIR/report-dying.json" "$BENCH_DIR/err-dying" &
  RUN=$!
  for _ in $(seq 3000); do
    n=$(find "$DEST" -name "*.tar.gz" 2>/dev/null | wc -l || true)
    [ "$n" -ge 300 ] && break
    sleep 0.02
  done
  stop_server
  t0=$(date +%s.%N)
  wait $RUN || true
  secs=$(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }')
  status=$(jq '.exit_status' "$BENCH_DIR/report-dying.json" 2>/dev/null || echo -)
  row "$prog" dying "$DEST" "$secs" "$status" "$BENCH_DIR/report-dying.json" "$BENCH_DIR/err-dying"

  # (b) a destination that fills up.
  mkdir -p "$MNT"
  if mount -t tmpfs -o size=40m tmpfs "$MNT" 2>/dev/null; then
    start_server
    run_get "$prog" "$MNT/mirror" "$BENCH_DIR/report-full.json" "$BENCH_DIR/err-full"
    stop_server
    row "$prog" full "$MNT/mirror" "$LAST_SECS" "$LAST_STATUS" "$BENCH_DIR/report-full.json" \
      "$BENCH_DIR/err-full"
    umount "$MNT"
  else
    echo "(full disk: cannot mount a tmpfs here; needs root)"
  fi
done
echo "wall s: (dying) from the service's death to the program's exit; (full) the whole run"
