#!/usr/bin/env bash
# Builds the Debian package from a fresh build tree:
#   out/vntl-offline-downloader_<version>_amd64.deb
# CMake options may follow, e.g. -DVNTL_VERSION=2022.07.3-1.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
. scripts/lib/apt.sh
steps_start package
# dpkg-shlibdeps (dpkg-dev) and file work out the package's dependencies.
if ! command -v dpkg-shlibdeps >/dev/null || ! command -v file >/dev/null; then
  step "Installing dpkg-dev and file" apt_install dpkg-dev file
fi

dir=build/package
rm -rf "$dir"
step "Configuring" cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVNTL_TESTS=OFF "$@"
step "Building" cmake --build "$dir" -j "${JOBS:-2}"
step "Packaging" cpack --config "$dir/CPackConfig.cmake" -B "$dir/cpack"
mkdir -p out
deb=$(find "$dir/cpack" -maxdepth 1 -name '*.deb' | head -n 1)
cp "$deb" out/
echo "== out/$(basename "$deb")"
dpkg-deb --field "out/$(basename "$deb")" Package Version Architecture Depends | sed 's/^/   /'
