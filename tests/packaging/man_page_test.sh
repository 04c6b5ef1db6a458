#!/usr/bin/env bash
# The manual page, as `man -l` shows it, has a section for every command of
# the program, and each section lists every flag that the command's --help
# lists, with the same help text. The flags that only the test gate adds are
# listed too.
#   man_page_test.sh PROGRAM PAGE
set -euo pipefail
bin=$1
page=$2
. "$(dirname "$0")/help_pages.sh"
unset KELDANE_PM_CLI_ENABLE_TEST

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>&1 | col -bx >"$rendered"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
squeeze() { tr -s ' \n' '  '; }

# The section of one command: from its heading to the next heading.
section() {
  awk -v head="   $1" '
    $0 == head { on = 1; next }
    on && (/^   [^ ]/ || /^[A-Z]/) { exit }
    on { print }' "$rendered"
}

checked=0
while IFS= read -r path; do
  name="vntl-offline-downloader${path:+ $path}"
  text=$(section "$name" | squeeze)
  if [[ -z $text ]]; then
    fail "no section for \"$name\""
    continue
  fi
  for kind in "Flags:" "Global Flags:" "Available Commands:"; do
    while IFS= read -r line; do
      want=$(squeeze <<<"$line" | sed 's/ $//')
      if [[ $text != *"$want"* ]]; then
        fail "\"$name\": the page lacks \"$want\""
      fi
      checked=$((checked + 1))
    done < <(help_lines "$bin" "$path" "$kind")
  done
done < <(commands "$bin")

# The gated flags, in the environment section.
whole=$(squeeze <"$rendered")
for path in "get cran" "get bioconductor"; do
  closed=$(help_lines "$bin" "$path" "Flags:" | while IFS= read -r l; do flag_left "$l"; done)
  while IFS= read -r line; do
    left=$(flag_left "$line")
    grep -qxF -- "$left" <<<"$closed" && continue
    right=$(squeeze <<<"${line#"$left"}" | sed 's/^ //; s/ $//')
    [[ $whole == *"$left ("*"$right"* ]] || fail "the page lacks the gated flag \"$left\" of $path"
    checked=$((checked + 1))
  done < <(KELDANE_PM_CLI_ENABLE_TEST=1 help_lines "$bin" "$path" "Flags:")
done

for heading in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES; do
  grep -qx "$heading" "$rendered" || fail "no $heading section"
done
for word in HTTP_PROXY HTTPS_PROXY NO_PROXY SSL_CERT_FILE SSL_CERT_DIR KELDANE_PM_CLI_ENABLE_TEST \
  keldane-pm-offline-downloader-cache.fsizes; do
  grep -q -- "$word" "$rendered" || fail "the page does not mention $word"
done

echo "$checked help lines checked"
((failures == 0)) || exit 1
