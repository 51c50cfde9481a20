# Helpers shared by the tool's shell tests: run a command with its output captured, compare
# it, count failures. Sourced; expects $work to be set.

TOOL_TIMEOUT=${TOOL_TIMEOUT:-120}   # seconds before a hung JVM is killed
failures=0
checks=0

# run CMD...: sets RC, OUT (standard output, as it is: the tool writes nothing but its
# results there) and ERR.
run() {
  set +e
  timeout "$TOOL_TIMEOUT" "$@" >"$work/run.out" 2>"$work/run.err" </dev/null
  RC=$?
  set -e
  OUT=$(cat "$work/run.out")
  ERR=$(cat "$work/run.err")
}

pass() { checks=$((checks + 1)); echo "ok   $1"; }

fail() {
  checks=$((checks + 1))
  failures=$((failures + 1))
  echo "FAIL $1"
  shift
  local line
  for line in "$@"; do printf '       %s\n' "$line"; done
}

# expect NAME RC STDOUT-REGEX STDERR-REGEX: the last run's status and its whole stdout and
# stderr, each matched as an extended regular expression anchored at both ends. Any stderr
# of more than one line, or with a stack trace, fails as well.
expect() {
  local name=$1 rc=$2 out=$3 err=$4
  local why=()
  [ "$RC" = "$rc" ] || why+=("exit status $RC, expected $rc")
  [[ $OUT =~ ^${out}$ ]] || why+=("stdout: $(printf '%q' "$OUT")" "expected: $out")
  [[ $ERR =~ ^${err}$ ]] || why+=("stderr: $(printf '%q' "$ERR")" "expected: $err")
  if [ "$(printf '%s' "$ERR" | grep -c '')" -gt 1 ] || grep -qE '^(Exception in thread|[[:space:]]+at )' "$work/run.err"; then
    why+=("stderr is more than one line")
  fi
  if [ ${#why[@]} -eq 0 ]; then pass "$name"; else fail "$name" "${why[@]}"; fi
}

# check NAME COMMAND...: passes when the command succeeds.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name" "failed: $*"; fi
}

# Escapes a literal string for use inside an expect pattern.
re() { printf '%s' "$1" | sed -e 's/[][\.*^$+?(){}|]/\\&/g'; }

finish() {
  echo "$checks checks, $failures failed"
  [ "$failures" -eq 0 ]
}
