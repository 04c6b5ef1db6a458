#!/usr/bin/env bash
# The bash completion script offers, for every command, exactly the
# sub-commands and flags its --help lists; the gated flags only when the test
# gate is open; directories as values of --destination; and skips flag values
# when it works out which command the line names.
#   completion_test.sh PROGRAM SCRIPT
set -euo pipefail
bin=$1
script=$2
. "$(dirname "$0")/help_pages.sh"
unset KELDANE_PM_CLI_ENABLE_TEST
# shellcheck disable=SC1090
. "$script"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Completes the last word of a command line, as bash would split it.
complete_line() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _vntl_offline_downloader
  printf '%s\n' "${COMPREPLY[@]}" | sort
}

expect() {
  local what=$1 want=$2
  shift 2
  local got
  got=$(complete_line "$@" | tr '\n' ' ' | sed 's/ $//')
  [[ $got == "$want" ]] || fail "$what: offered \"$got\", expected \"$want\""
}

help_flags() {
  local line left
  for kind in "Flags:" "Global Flags:"; do
    while IFS= read -r line; do
      left=$(flag_left "$line")
      left=${left%% [a-z]*}      # drop the value type
      tr -d ',' <<<"$left" | tr ' ' '\n'
    done < <(help_lines "$bin" "$1" "$kind")
  done | sort | tr '\n' ' ' | sed 's/ $//'
}

while IFS= read -r path; do
  # shellcheck disable=SC2206
  words=(vntl-offline-downloader $path)
  expect "flags of \"$path\"" "$(help_flags "$path")" "${words[@]}" -
  subs=$(help_lines "$bin" "$path" "Available Commands:" | awk '{print $1}' | sort | tr '\n' ' ' |
    sed 's/ $//')
  if [[ -n $subs ]]; then
    expect "sub-commands of \"$path\"" "$subs" "${words[@]}" ""
  fi
done < <(commands "$bin")

expect "a prefix" "--include-binaries" vntl-offline-downloader get cran --inc
expect "after a flag value" "--destination" vntl-offline-downloader get cran --base-url http://x --dest
expect "after --flag=value" "--destination" vntl-offline-downloader get cran --base-url = http://x --dest
expect "flags before the sub-command" "cran" vntl-offline-downloader -v get --cache c
expect "a value that is not a path" "" vntl-offline-downloader get cran --vntl-version ""
expect "gate closed" "" vntl-offline-downloader get cran --ending
KELDANE_PM_CLI_ENABLE_TEST=1 expect "gate open" "--ending-snapshot" vntl-offline-downloader get cran --ending
KELDANE_PM_CLI_ENABLE_TEST=1 expect "gate open, bioconductor" \
  "--override-major --override-schema --override-sysreqs-schema" \
  vntl-offline-downloader get bioconductor --override

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/dest-a" "$dir/dest-b"
touch "$dir/dest-file"
expect "directories for --destination" "$dir/dest-a $dir/dest-b" \
  vntl-offline-downloader validate cran --destination "$dir/dest"
expect "directories for --destination=" "$dir/dest-a $dir/dest-b" \
  vntl-offline-downloader get cran --destination = "$dir/dest"

((failures == 0)) || exit 1
echo "completion checked"
