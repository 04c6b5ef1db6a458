# Shared by the packaging tests: reads the built program's help pages.
#   commands BIN          every command path below the program, one a line
#                         ("" for the program itself), parents first
#   help_lines BIN PATH SECTION
#                         the lines of one section ("Flags:", "Global Flags:",
#                         "Available Commands:") of PATH's help, without
#                         their indentation

help_of() {
  local bin=$1 path=$2
  # shellcheck disable=SC2086
  "$bin" $path --help
}

help_lines() {
  local bin=$1 path=$2 section=$3
  help_of "$bin" "$path" | awk -v want="$section" '
    /^[^ ].*:$/ { in_section = ($0 == want); next }
    /^$/ { next }
    in_section && /^ / { sub(/^ +/, ""); print }'
}

commands() {
  local bin=$1 queue=("") path sub
  while ((${#queue[@]} > 0)); do
    path=${queue[0]}
    queue=("${queue[@]:1}")
    printf '%s\n' "$path"
    while read -r sub _; do
      queue+=("${path:+$path }$sub")
    done < <(help_lines "$bin" "$path" "Available Commands:")
  done
}

# "-q, --quiet" or "--destination string" from a flag line.
flag_left() { sed -E 's/ {3,}.*$//' <<<"$1"; }
