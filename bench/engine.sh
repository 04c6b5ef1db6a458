#!/usr/bin/env bash
# Benchmark of the download engine beside curl --parallel, 10 workers, on
# the same list of files, against two services: the local sync service and
# nginx serving the same tree. Medians of RUNS runs:
#   (a) every file fetched into an empty directory, flushed to disk (the
#       engine flushes before it reports success; curl is followed by sync);
#   (b) the same batch again, every file present (HEAD requests only).
#
#   bench/engine.sh [FILES] [MAX_SIZE_BYTES]     (RUNS=3 by default)
#
# Builds a Release tree in build/bench, writes the sample data once into
# $BENCH_DIR (default /tmp/vntl-bench), installs the peers it lacks and
# prints a table.
set -euo pipefail
cd "$(dirname "$0")/.."
FILES=${1:-20000}
MAX_SIZE=${2:-5242880}
RUNS=${RUNS:-3}
WORKERS=10
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench}
BUILD=build/bench
mkdir -p "$BENCH_DIR"
. bench/lib.sh

bench_install curl nginx-light time
bench_build "$BUILD" bench_engine make-sample-tree sync-server >/dev/null

DATA="$BENCH_DIR/tree-$FILES-$MAX_SIZE"
LIST="$DATA.list"
if [ ! -f "$LIST" ]; then
  rm -rf "$DATA"
  "$BUILD/make-sample-tree" "$DATA" --packages "$FILES" --checkpoints 10 --min-size 1024 \
    --max-size "$MAX_SIZE" --skew 4 --bioc-packages 1 --list "$LIST.tmp"
  mv "$LIST.tmp" "$LIST"
fi
BYTES=$(awk -v d="$DATA" '{print d "/" $0}' "$LIST" | xargs stat -c %s | awk '{s+=$1} END {printf "%.0f", s}')

"$BUILD/sync-server" "$DATA" 0 --threads 64 >"$BENCH_DIR/server.out" &
SERVER=$!
NGINX_PREFIX="$BENCH_DIR/nginx"
stop_all() {
  kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true
  [ -f "$NGINX_PREFIX/nginx.pid" ] && kill "$(cat "$NGINX_PREFIX/nginx.pid")" 2>/dev/null || true
}
trap stop_all EXIT
for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
SYNC_BASE=$(head -1 "$BENCH_DIR/server.out")

# nginx on a free port, serving the same tree.
NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$NGINX_PREFIX"
cat >"$NGINX_PREFIX/nginx.conf" <<EOF
daemon on;
pid $NGINX_PREFIX/nginx.pid;
error_log $NGINX_PREFIX/error.log;
worker_processes 1;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $NGINX_PREFIX;
  proxy_temp_path $NGINX_PREFIX;
  fastcgi_temp_path $NGINX_PREFIX;
  uwsgi_temp_path $NGINX_PREFIX;
  scgi_temp_path $NGINX_PREFIX;
  server { listen 127.0.0.1:$NGINX_PORT; root $DATA; }
}
EOF
nginx -c "$NGINX_PREFIX/nginx.conf" -p "$NGINX_PREFIX"
NGINX_BASE="http://127.0.0.1:$NGINX_PORT"

# The sync service's connection counter, less the connection of this query.
connections() {
  curl -s "$SYNC_BASE/__sync_server/stats" | sed -n 's/.*"connections":\([0-9]*\).*/\1/p' |
    awk '{print $1 - 1}'
}
reset() { curl -s "$SYNC_BASE/__sync_server/reset" >/dev/null; }
# Runs a command, printing "<wall seconds> <peak RSS in MB>".
measure() {
  /usr/bin/time -f "%e %M" -o "$BENCH_DIR/time.out" "$@" >/dev/null 2>"$BENCH_DIR/cmd.err" || {
    cat "$BENCH_DIR/cmd.err" >&2; return 1; }
  awk '{printf "%s %.1f\n", $1, $2/1024}' "$BENCH_DIR/time.out"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

DEST="$BENCH_DIR/dest"
echo "files: $(wc -l <"$LIST"), bytes: $BYTES, workers: $WORKERS, runs: $RUNS (medians)"
printf '%-10s %-26s %10s %12s %12s\n' "service" "run" "wall (s)" "peak RSS MB" "connections"
row() { printf '%-10s %-26s %10s %12s %12s\n' "$@"; }

for service in sync nginx; do
  BASE=$SYNC_BASE; [ $service = nginx ] && BASE=$NGINX_BASE
  CFG_GET="$BENCH_DIR/curl-get.cfg"; CFG_HEAD="$BENCH_DIR/curl-head.cfg"
  awk -v b="$BASE" -v d="$DEST" '{n=$0; sub(".*/", "", n); print "url = \"" b "/" $0 "\"\noutput = \"" d "/" n "\""}' "$LIST" >"$CFG_GET"
  awk -v b="$BASE" '{print "url = \"" b "/" $0 "\"\noutput = \"/dev/null\""}' "$LIST" >"$CFG_HEAD"
  declare -A wall rss conn
  for k in ea eb ca cb; do wall[$k]=""; rss[$k]=""; conn[$k]="-"; done
  for _ in $(seq "$RUNS"); do
    rm -rf "$DEST"; mkdir -p "$DEST"; sync; reset
    read -r t m < <(measure "$BUILD/bench_engine" "$BASE" "$LIST" "$DEST" --workers $WORKERS)
    wall[ea]+="$t "; rss[ea]+="$m "; [ $service = sync ] && conn[ea]=$(connections)
    reset
    read -r t m < <(measure "$BUILD/bench_engine" "$BASE" "$LIST" "$DEST" --workers $WORKERS)
    wall[eb]+="$t "; rss[eb]+="$m "; [ $service = sync ] && conn[eb]=$(connections)
    rm -rf "$DEST"; mkdir -p "$DEST"; sync; reset
    read -r t m < <(measure sh -c "curl -s --fail --parallel --parallel-max $WORKERS -K '$CFG_GET' && sync")
    wall[ca]+="$t "; rss[ca]+="$m "; [ $service = sync ] && conn[ca]=$(connections)
    reset
    read -r t m < <(measure curl -s --fail --head --parallel --parallel-max $WORKERS -K "$CFG_HEAD")
    wall[cb]+="$t "; rss[cb]+="$m "; [ $service = sync ] && conn[cb]=$(connections)
  done
  med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
  row $service "engine (a) fetch" "$(med "${wall[ea]}")" "$(med "${rss[ea]}")" "${conn[ea]}"
  row $service "engine (b) no change" "$(med "${wall[eb]}")" "$(med "${rss[eb]}")" "${conn[eb]}"
  row $service "curl --parallel (a) +sync" "$(med "${wall[ca]}")" "$(med "${rss[ca]}")" "${conn[ca]}"
  row $service "curl --parallel (b) HEAD" "$(med "${wall[cb]}")" "$(med "${rss[cb]}")" "${conn[cb]}"
  echo "$service ratio engine/curl: (a) $(awk -v e="$(med "${wall[ea]}")" -v c="$(med "${wall[ca]}")" 'BEGIN{printf "%.2f", e/c}') (b) $(awk -v e="$(med "${wall[eb]}")" -v c="$(med "${wall[cb]}")" 'BEGIN{printf "%.2f", e/c}')"
done
rm -rf "$DEST"
