# What the benchmarks share; sourced from the repository's root:
#
#   . bench/lib.sh
#   bench_install PKG...              installs those of the Debian packages that are
#                                     missing, quietly
#   bench_build DIR TARGET...         a Release build without tests in DIR: configures
#                                     quietly, then builds the targets
#   bench_program_and_tree TREE ARG...
#                                     installs what building needs, builds the program
#                                     and make-sample-tree in build/bench (BIN: the
#                                     program), and writes a sample tree into TREE with
#                                     ARGs unless a complete one is there from before

. scripts/lib/apt.sh

bench_install() {
  local need
  mapfile -t need < <(apt_missing "$@")
  if [ ${#need[@]} -gt 0 ]; then
    if $APT_SUDO apt-get update -qq >/dev/null; then
      $APT_SUDO apt-get install -y -qq "${need[@]}" >/dev/null
    fi
  fi
}

bench_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVNTL_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "${JOBS:-2}" --target "$@"
}

bench_program_and_tree() {
  local tree=$1
  shift
  bash scripts/install-deps.sh
  bench_build build/bench vntl-offline-downloader make-sample-tree
  BIN=build/bench/vntl-offline-downloader
  if [ ! -f "$tree/.complete" ]; then
    rm -rf "$tree"
    echo "== generating the tree in $tree"
    build/bench/make-sample-tree "$tree" "$@" >/dev/null
    touch "$tree/.complete"
  fi
}
