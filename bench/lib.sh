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

# bench_paired RUNS 'COMMAND_A' 'COMMAND_B': runs A and B in turn (A B A B
# ...) RUNS times each through sh -c, output thrown away, and prints the
# median wall seconds of A, of B and the median of the ratios A/B taken pair
# by pair (pairing keeps the ratio fair when the machine's speed drifts).
bench_paired() {
  local runs=$1 a=$2 b=$3 i t0 t1 t2
  local rows=""
  for i in $(seq "$runs"); do
    t0=$(date +%s.%N)
    sh -c "$a" >/dev/null 2>&1 || true
    t1=$(date +%s.%N)
    sh -c "$b" >/dev/null 2>&1 || true
    t2=$(date +%s.%N)
    rows+="$(awk -v t0="$t0" -v t1="$t1" -v t2="$t2" 'BEGIN { printf "%.3f %.3f %.4f", t1 - t0, t2 - t1, (t1 - t0) / (t2 - t1) }')"$'\n'
  done
  printf '%s' "$rows" | awk '
    { a[NR] = $1; b[NR] = $2; r[NR] = $3 }
    function median(v, n,   i, j, t) {
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { printf "%.3f %.3f %.3f\n", median(a, NR), median(b, NR), median(r, NR) }'
}
