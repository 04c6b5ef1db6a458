#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking need.
# Prints one line; apt's output goes to the log (scripts/lib/steps.sh).
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
steps_log install-deps
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
PKGS=(
  g++ cmake ninja-build pkg-config git
  libcli11-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libsimdjson-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  tinyproxy curl aria2 time man-db
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
install_missing() {
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
}
if [ ${#missing[@]} -gt 0 ]; then
  step "Installing ${#missing[@]} Debian packages" install_missing
else
  echo "== Debian packages: all present"
fi
