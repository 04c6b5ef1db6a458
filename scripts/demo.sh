#!/usr/bin/env bash
# Installs what is needed, builds the program, and runs its main job for real:
# a local sync service (on 127.0.0.1) serves a generated sample tree,
# `get cran` copies the CRAN data with binaries into ./demo-out, and
# `validate cran --packages` checks the copy. The service is stopped on exit.
# The manual page and the bash completion script are built too, so that
# `man -l build/release/man/vntl-offline-downloader.1` and
# `cmake --install build/release` work afterwards.
# Installing and building print one line each; their output goes to
# build/logs/demo.log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
steps_start demo
build="${VNTL_BUILD_DIR:-build/release}"
step "Configuring" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Building" cmake --build "$build" -j "${JOBS:-2}" --target vntl-offline-downloader vntl-docs make-sample-tree sync-server

work="$(mktemp -d)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== Generating a sample sync tree"
"$build/make-sample-tree" "$work/tree" --packages 200 --checkpoints 10

echo "== Starting the local sync service"
"$build/sync-server" "$work/tree" >"$work/url" &
server_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/url" ] && break
  sleep 0.1
done
url="$(head -n 1 "$work/url")"
[ -n "$url" ] || { echo "the sync service did not start" >&2; exit 1; }
echo "serving on $url"

dest="demo-out"
rm -rf "$dest"
echo "== get cran into ./$dest"
"$build/vntl-offline-downloader" get cran --destination "$dest" --vntl-version 2022.07.2 --base-url "$url" \
  --include-binaries --r-versions 4.2 --linux-distros jammy --windows

echo "== validate cran --packages"
"$build/vntl-offline-downloader" validate cran --destination "$dest" --vntl-version 2022.07.2 --packages

echo "== Done: $(find "$dest" -type f | wc -l) files in ./$dest"

echo "== get bioconductor into ./$dest"
"$build/vntl-offline-downloader" get bioconductor --destination "$dest" --vntl-version 2022.07.2 --base-url "$url"

echo "== validate cran --packages and validate bioconductor --packages"
"$build/vntl-offline-downloader" validate cran --destination "$dest" --vntl-version 2022.07.2 --packages
"$build/vntl-offline-downloader" validate bioconductor --destination "$dest" --vntl-version 2022.07.2 --packages

echo "== Done with Bioconductor: $(find "$dest" -type f | wc -l) files in ./$dest"

# Integrity: the destination is carried to a server without network, so the
# archives are checked against their SHA-256 checksums before and after the
# trip. A fresh mirror is fetched and verified, carried (copied), and one
# archive of the copy is damaged to show the check finding it.
echo "== Integrity: get cran --verify into a fresh mirror"
mirror="$work/mirror"
"$build/vntl-offline-downloader" get cran --destination "$mirror" --vntl-version 2022.07.2 --base-url "$url" \
  --quiet --verify

echo "== validate cran --verify on the mirror"
"$build/vntl-offline-downloader" validate cran --destination "$mirror" --vntl-version 2022.07.2 --verify

echo "== validate bioconductor --verify on ./$dest"
"$build/vntl-offline-downloader" validate bioconductor --destination "$dest" --vntl-version 2022.07.2 --verify

echo "== Carrying the mirror, and damaging one archive of the copy on the way"
carried="$work/carried"
cp -a "$mirror" "$carried"
victim="$(find "$carried/v3" -path '*/packages/*.tar.gz' | sort | awk 'NR == 1')"
byte="$(od -An -tu1 -j 10 -N 1 "$victim" | tr -d ' ')"
printf "$(printf '\\%03o' $((byte ^ 1)))" | dd of="$victim" bs=1 seek=10 count=1 conv=notrunc status=none
echo "flipped one bit of ${victim#"$carried"/}"

echo "== validate cran --verify -v on the damaged copy (expected to fail)"
if "$build/vntl-offline-downloader" validate cran --destination "$carried" --vntl-version 2022.07.2 \
  --verify -v; then
  echo "the damaged copy passed validation" >&2
  exit 1
fi
echo "== Done: the damaged archive was found"
echo "== The manual page: man -l $build/man/vntl-offline-downloader.1"
