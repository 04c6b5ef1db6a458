#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  g++ cmake ninja-build pkg-config git
  libcli11-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libsimdjson-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  tinyproxy curl aria2 time
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
