#!/usr/bin/env bash
# validate cran --verify beside `find ... -print0 | xargs -0 -P$(nproc)
# sha256sum` over the same package archives: a generated tree of at least
# 2 GB of archives from 1 KB to 200 MB (many small, a few large), warm page
# cache, the commands in turn (A B A B ...), wall time, throughput and peak
# resident memory of each run, medians and the median of the ratios.
#   bash bench/validate_verify.sh        (TREE=/path to reuse or place the tree,
#                                        RUNS=n counted runs of each, default 5,
#                                        MANIFEST=1 to check a SHA256SUMS too)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
TREE=${TREE:-/tmp/vntl-bench-verify}
RUNS=${RUNS:-5}
bench_program_and_tree "$TREE" --packages 600 --checkpoints 20 --min-size 1024 \
  --max-size $((200 * 1024 * 1024)) --skew 4 --bioc-packages 0
PKGS="$TREE/v3/2/packages"
files=$(find "$PKGS" -name '*.tar.gz' | wc -l)
bytes=$(find "$PKGS" -name '*.tar.gz' -printf '%s\n' | awk '{s+=$1} END {printf "%.0f", s}')
largest=$(find "$PKGS" -name '*.tar.gz' -printf '%s\n' | sort -n | tail -1)
smallest=$(find "$PKGS" -name '*.tar.gz' -printf '%s\n' | sort -n | head -1)
echo "archives: $files, $((bytes / 1024 / 1024)) MiB, from $smallest to $largest bytes; $(nproc) cores"
if [ "$bytes" -lt $((2 * 1000 * 1000 * 1000)) ]; then
  echo "the tree holds less than 2 GB of archives" >&2
  exit 1
fi

# MANIFEST=1: the tree carries a SHA256SUMS of every file, as a get run
# leaves it, and validate checks that too, in one pass.
if [ "${MANIFEST:-0}" = 1 ]; then
  (cd "$TREE" && find . -type f ! -name .complete ! -name 'SHA256SUMS*' -printf '%P\n' | sort |
    while IFS= read -r f; do printf '# %s %s\n' "$(stat -c %s "$f")" "$f"; sha256sum "$f"; done) \
    >"$TREE/SHA256SUMS.new" && mv "$TREE/SHA256SUMS.new" "$TREE/SHA256SUMS"
else
  rm -f "$TREE/SHA256SUMS"
fi
ours=("$BIN" validate cran --destination "$TREE" --vntl-version 2022.07.2 --verify)
peer=(sh -c "find '$PKGS' -name '*.tar.gz' -print0 | xargs -0 -P$(nproc) sha256sum")
# xargs puts as many names into one sha256sum as a command line holds, so a
# few hundred archives go to one process on one core; with at most 8 names
# per process every core gets work. Shown for comparison.
balanced=(sh -c "find '$PKGS' -name '*.tar.gz' -print0 | xargs -0 -n8 -P$(nproc) sha256sum")

# Warm the page cache, and check that both agree that the tree is intact.
"${ours[@]}" >/dev/null 2>&1
"${peer[@]}" | awk -v d="$PKGS/" '{ f = $2; sub(d, "", f); sub(/\.tar\.gz$/, "", f); if (f != $1) bad++ }
  END { if (bad) { print bad " archives do not match their names"; exit 1 } }'

timefile=$(mktemp)
trap 'rm -f "$timefile"' EXIT
# Prints "seconds peak-kB" of one run; /usr/bin/time reports the largest
# single process of the run as its peak.
measure() {
  /usr/bin/time -f "%e %M" -o "$timefile" "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  cat "$timefile"
}

declare -a ta tb tc ma mb mc ratio ratioc
for ((i = 0; i < RUNS; i++)); do
  read -r s kb < <(measure "${ours[@]}")
  ta+=("$s"); ma+=("$kb")
  read -r s2 kb2 < <(measure "${peer[@]}")
  tb+=("$s2"); mb+=("$kb2")
  read -r s3 kb3 < <(measure "${balanced[@]}")
  tc+=("$s3"); mc+=("$kb3")
  ratio+=("$(awk -v a="$s" -v b="$s2" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')")
  ratioc+=("$(awk -v a="$s" -v b="$s3" 'BEGIN { printf "%.3f", (a > 0 ? b / a : 0) }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
row() {
  local name=$1 secs=$2 kb=$3
  printf "| %-44s | %8.2f s | %9.0f MB/s | %8.1f MB |\n" "$name" "$secs" \
    "$(awk -v b="$bytes" -v s="$secs" 'BEGIN { print (s > 0 ? b / s / 1e6 : 0) }')" \
    "$(awk -v k="$kb" 'BEGIN { print k / 1024 }')"
}
echo "medians of $RUNS runs each:"
printf "| %-44s | %10s | %14s | %11s |\n" command "wall time" throughput "peak RSS"
printf "|%s|%s|%s|%s|\n" "----------------------------------------------" "------------" "----------------" "-------------"
row "validate cran --verify" "$(median "${ta[@]}")" "$(median "${ma[@]}")"
row "find | xargs -0 -P$(nproc) sha256sum" "$(median "${tb[@]}")" "$(median "${mb[@]}")"
row "find | xargs -0 -n8 -P$(nproc) sha256sum" "$(median "${tc[@]}")" "$(median "${mc[@]}")"
echo "throughput of validate cran --verify relative to the pipeline, run by run: ${ratio[*]}" \
  "(median $(median "${ratio[@]}")x)"
echo "relative to the pipeline with -n8: ${ratioc[*]} (median $(median "${ratioc[@]}")x)"
