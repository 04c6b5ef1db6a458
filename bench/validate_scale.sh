#!/usr/bin/env bash
# Peak memory of `validate cran --verify` over a destination of about
# 300,000 files with its SHA256SUMS, as a get run leaves it: a generated
# tree of 200,000 small archives (every second one with a README) is served
# by the local sync service and fetched with `get cran`, which writes the
# manifest; then validate checks every file the manifest lists, with and
# without --verify. Target: under 100 MB resident.
#
#   bench/validate_scale.sh [PACKAGES]
set -euo pipefail
cd "$(dirname "$0")/.."
PACKAGES=${1:-200000}
BUILD=build/bench-scale-validate
BENCH_DIR=${BENCH_DIR:-/tmp/vntl-bench-validate-scale}
mkdir -p "$BENCH_DIR"
. bench/lib.sh
bench_install time
bench_build "$BUILD" vntl-offline-downloader make-sample-tree sync-server >/dev/null
BIN=$BUILD/vntl-offline-downloader

DATA="$BENCH_DIR/tree-$PACKAGES"
if [ ! -f "$DATA.done" ]; then
  rm -rf "$DATA"
  "$BUILD/make-sample-tree" "$DATA" --packages "$PACKAGES" --checkpoints 10 --min-size 64 \
    --max-size 1024 --bioc-packages 0
  touch "$DATA.done"
fi
DEST="$BENCH_DIR/dest-$PACKAGES"
if [ ! -f "$DEST/SHA256SUMS" ]; then
  "$BUILD/sync-server" "$DATA" 0 --threads 16 >"$BENCH_DIR/server.out" &
  SERVER=$!
  trap 'kill $SERVER 2>/dev/null; wait $SERVER 2>/dev/null || true' EXIT
  for _ in $(seq 100); do [ -s "$BENCH_DIR/server.out" ] && break; sleep 0.1; done
  rm -rf "$DEST"
  mkdir -p "$DEST"
  "$BIN" get cran --destination "$DEST" --vntl-version 2022.07.2 \
    --base-url "$(head -1 "$BENCH_DIR/server.out")" --concurrency 10 --quiet
  kill $SERVER
  wait $SERVER 2>/dev/null || true
  trap - EXIT
fi
files=$(grep -vc '^#' "$DEST/SHA256SUMS")
echo "files in the manifest: $files"
printf '%-40s %10s %12s\n' "run" "wall (s)" "peak RSS MB"
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$BENCH_DIR/time.out" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  read -r wall kb <"$BENCH_DIR/time.out"
  awk -v n="$name" -v w="$wall" -v k="$kb" 'BEGIN { printf "%-40s %10s %12.1f\n", n, w, k / 1024 }'
}
run "validate cran --packages" "$BIN" validate cran --destination "$DEST" --vntl-version 2022.07.2 --packages
run "validate cran --verify (manifest)" "$BIN" validate cran --destination "$DEST" --vntl-version 2022.07.2 --verify
run "sha256sum -c SHA256SUMS" sh -c "cd '$DEST' && sha256sum --quiet -c SHA256SUMS"
