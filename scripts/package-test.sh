#!/usr/bin/env bash
# Installs the Debian package in a fresh Debian 12 chroot with apt-get,
# checks the program, its manual page and its bash completion there, removes
# it again and checks that nothing of it is left. Needs root and the Debian
# mirror; on demand, not CI.
#   bash scripts/package-test.sh [DEB]    (default: the newest out/*.deb)
# A minimal Debian 12 tree is made with debootstrap once and kept in
# $VNTL_CHROOT_BASE (default /var/tmp/vntl-chroot-base); each run works on a
# copy of it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
steps_log package-test
deb=${1:-$(ls -t out/vntl-offline-downloader_*.deb | head -n 1)}
base=${VNTL_CHROOT_BASE:-/var/tmp/vntl-chroot-base}
mirror=${VNTL_DEBIAN_MIRROR:-http://deb.debian.org/debian}

if [ ! -x "$base/bin/bash" ]; then
  make_base() {
    command -v debootstrap >/dev/null || apt-get install -y --no-install-recommends debootstrap
    rm -rf "$base"
    debootstrap --variant=minbase bookworm "$base" "$mirror"
  }
  step "Making a Debian 12 tree with debootstrap" make_base
fi

root=$(mktemp -d /var/tmp/vntl-chroot.XXXXXX)
cleanup() {
  umount "$root/dev/pts" 2>/dev/null || true
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
step "Copying the Debian 12 tree" cp -a "$base/." "$root/"
mount -t proc proc "$root/proc"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

# What an administrator's machine has: man and bash completion. The
# package's own dependencies come with it.
prepare() {
  in_root apt-get update
  in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends man-db bash-completion
  # minbase keeps no manual pages; a normal installation does.
  rm -f "$root/etc/dpkg/dpkg.cfg.d/excludes"
}
step "Installing man-db and bash-completion in the chroot" prepare

files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./var/lib/dpkg -o -path ./var/lib/apt \
    -o -path ./var/cache -o -path ./var/log -o -path ./tmp \) -prune -o -print | sort)
}
deps=$(dpkg-deb --field "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g')
# shellcheck disable=SC2086
step "Installing the package's dependencies" in_root env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends $deps
files >"$root/tmp/before"

step "apt-get install ./$name" in_root env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "/tmp/$name"

check_installed() {
  in_root vntl-offline-downloader --version
  in_root dpkg -L vntl-offline-downloader
  # man finds the page by name, and it renders.
  in_root man -w vntl-offline-downloader
  in_root env MANWIDTH=100 man vntl-offline-downloader | col -bx >"$root/tmp/man.txt"
  grep -q -- "--include-binaries" "$root/tmp/man.txt"
  grep -q "EXIT STATUS" "$root/tmp/man.txt"
  # bash-completion loads the script on demand, as in an interactive shell.
  cat >"$root/tmp/complete.sh" <<'SH'
. /usr/share/bash-completion/bash_completion
_completion_loader vntl-offline-downloader
complete -p vntl-offline-downloader
try() {
  COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
  _vntl_offline_downloader
  echo "$* -> ${COMPREPLY[*]}"
}
try vntl-offline-downloader ""
try vntl-offline-downloader get ""
try vntl-offline-downloader validate cran --
try vntl-offline-downloader get cran --include
SH
  in_root bash /tmp/complete.sh | tee "$root/tmp/complete.out"
  grep -qx 'vntl-offline-downloader  -> get validate' "$root/tmp/complete.out"
  grep -qx 'vntl-offline-downloader get  -> bioconductor cran' "$root/tmp/complete.out"
  grep -q 'validate cran -- -> .*--packages' "$root/tmp/complete.out"
  grep -qx 'vntl-offline-downloader get cran --include -> --include-binaries' "$root/tmp/complete.out"
}
step "Checking --version, man and completion" check_installed
sed -n '/ -> /p' "$root/tmp/complete.out" | sed 's/^/   /'
echo "   $(in_root vntl-offline-downloader --version)"

step "apt-get remove vntl-offline-downloader" in_root env DEBIAN_FRONTEND=noninteractive \
  apt-get remove -y vntl-offline-downloader
files >"$root/tmp/after"
check_removed() {
  diff "$root/tmp/before" "$root/tmp/after"
  ! in_root dpkg -s vntl-offline-downloader
}
step "Checking that nothing is left" check_removed
