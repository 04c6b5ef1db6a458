#!/usr/bin/env bash
# Installs every Debian package that building, running, testing and benchmarking need.
# Prints one line; apt's output goes to the log (scripts/lib/steps.sh).
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
. "$(dirname "$0")/lib/apt.sh"
steps_log install-deps
PKGS=(
  g++ cmake ninja-build pkg-config git
  libcli11-dev libcurl4-openssl-dev libssl-dev libfmt-dev
  libsimdjson-dev nlohmann-json3-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  tinyproxy curl aria2 time man-db openssl nginx-light
  clang-format-14
)
mapfile -t missing < <(apt_missing "${PKGS[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  step "Installing ${#missing[@]} Debian packages" apt_install "${missing[@]}"
else
  echo "== Debian packages: all present"
fi
