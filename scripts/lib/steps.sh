# One line per step on the console; everything the step's commands print
# goes to a log file, whose tail is shown when the step fails.
#
#   . scripts/lib/steps.sh
#   steps_log NAME            log to build/logs/NAME.log (unless VNTL_LOG is set)
#   steps_start NAME          steps_log NAME, then install what building needs
#   step "Building" cmake --build build/release
#
# A script that calls another one passes VNTL_LOG on, so that one run keeps
# one log.

STEPS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

steps_log() {
  if [ -z "${VNTL_LOG:-}" ]; then
    mkdir -p "$STEPS_ROOT/build/logs"
    VNTL_LOG="$STEPS_ROOT/build/logs/$1.log"
    : >"$VNTL_LOG"
    echo "(details in ${VNTL_LOG#"$STEPS_ROOT"/})"
  fi
  export VNTL_LOG
}

# The start of every script that builds: its log, then the Debian packages
# (scripts/install-deps.sh, which prints one line).
steps_start() {
  steps_log "$1"
  bash "$STEPS_ROOT/scripts/install-deps.sh"
}

# step TITLE COMMAND...: runs COMMAND with its output in the log.
step() {
  local title=$1 start=$SECONDS status=0
  shift
  printf '== %s ... ' "$title"
  printf '\n==== %s: %s\n' "$title" "$*" >>"$VNTL_LOG"
  # Not "cmd || status=$?": that would switch off set -e inside a function
  # given as the command.
  set +e
  (
    set -e
    "$@"
  ) >>"$VNTL_LOG" 2>&1 </dev/null
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "failed (exit status $status); the end of ${VNTL_LOG#"$STEPS_ROOT"/}:"
    tail -n "${VNTL_LOG_TAIL:-40}" "$VNTL_LOG" | sed 's/^/   | /'
    exit "$status"
  fi
  echo "done ($(steps_duration $((SECONDS - start))))"
}

steps_duration() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}
