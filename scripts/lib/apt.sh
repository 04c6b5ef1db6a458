# Debian packages for the scripts: which of a list are missing, and
# installing some, through sudo unless the script runs as root.
#
#   . scripts/lib/apt.sh
#   apt_missing PKG...   prints those of the packages that are not installed, one a line
#   apt_install PKG...   updates the package lists, then installs the packages
#                        (without the ones they only recommend)

APT_SUDO=""
[ "$(id -u)" -eq 0 ] || APT_SUDO="sudo"

apt_missing() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

apt_install() {
  $APT_SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $APT_SUDO apt-get install -y --no-install-recommends "$@"
}
