#!/usr/bin/env bash
# validate cran --packages and validate bioconductor --packages over a
# generated tree of 200,000 CRAN package files (100 snapshots) and 200,000
# Bioconductor package files (2 versions x 2 repository types), reporting
# wall time and peak resident memory of each.
#   bash bench/validate.sh            (TREE=/path to reuse or place the tree)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
TREE=${TREE:-/tmp/vntl-bench-validate}
bench_program_and_tree "$TREE" --packages 200000 --checkpoints 100 --min-size 8 --max-size 32 \
  --bioc-packages 50000
echo "CRAN package files: $(find "$TREE/v3" -name '*.tar.gz' | wc -l)"
echo "Bioconductor package files: $(find "$TREE/bioc/v4" -name '*.tar.gz' | wc -l)"
echo "largest checkpoint file: $(find "$TREE" -path '*checkpoints/*.json' -printf '%s\n' | sort -n | tail -1) bytes"

measure() {
  local name=$1; shift
  sync
  /usr/bin/time -f "%e %M" -o /tmp/vntl-bench-time "$@" >/dev/null 2>/tmp/vntl-bench-err || {
    cat /tmp/vntl-bench-err; exit 1; }
  read -r secs kb </tmp/vntl-bench-time
  printf "| %-36s | %8.2f s | %8.1f MB |\n" "$name" "$secs" "$(awk -v k="$kb" 'BEGIN{print k/1024}')"
}
printf "| %-36s | %10s | %11s |\n" command "wall time" "peak RSS"
printf "|%s|%s|%s|\n" "--------------------------------------" "------------" "-------------"
measure "validate cran --packages" $BIN validate cran --destination "$TREE" --vntl-version 2022.07.2 --packages
measure "validate bioconductor --packages" $BIN validate bioconductor --destination "$TREE" --vntl-version 2022.07.2 --packages
