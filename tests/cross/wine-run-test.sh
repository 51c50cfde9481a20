#!/usr/bin/env bash
# The Windows tests' emulator, scripts/wine-run.sh, in front of a scripted stand-in for Wine:
# Wine's own failures (the wine process dying of SIGSEGV, the shared user data it could not
# map) are run again, at most three runs in all; the program's own results, faults included,
# pass through at once with their exit status, output and arguments.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wine-run.sh beside a wine-setup.sh that prepares nothing, as the script finds its sibling.
mkdir "$work/scripts"
cp "$root/scripts/wine-run.sh" "$work/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/scripts/wine-setup.sh"
chmod +x "$work/scripts/"*.sh

# The stand-in plays, run after run, the behaviours listed in $work/plan (one a line):
#   ok | exit N | fault (the report Wine prints for a program's fault, status 5) |
#   segv | mapfail (Wine's message, status 1) | mapok (the same message, status 0)
cat >"$work/wine" <<'WINE'
#!/usr/bin/env bash
n=$(( $(cat "$WORK/runs" 2>/dev/null || echo 0) + 1 ))
echo "$n" >"$WORK/runs"
step=$(sed -n "${n}p" "$WORK/plan")
[ -n "$step" ] || step=$(tail -n 1 "$WORK/plan")
echo "program output: $*"
case "$step" in
  ok) exit 0 ;;
  exit\ *) exit "${step#exit }" ;;
  fault) echo "Unhandled exception: page fault on write access to 0x00000000 in 32-bit code" >&2; exit 5 ;;
  segv) kill -SEGV $$ ;;
  mapfail) echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2; exit 1 ;;
  mapok) echo "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018" >&2; exit 0 ;;
esac
WINE
chmod +x "$work/wine"

failures=0
# name | plan (runs, comma-separated) | exit status | runs | text the output must hold
cases=(
  "passes|ok|0|1|program output: prog.exe --flag"
  "program fails|exit 3|3|1|"
  "program faults|fault|5|1|Unhandled exception"
  "program faults after a Wine crash|segv,fault|5|2|Unhandled exception"
  "Wine crashes once|segv,ok|0|2|the wine process died of SIGSEGV"
  "shared user data once|mapfail,ok|0|2|could not map the process's shared user data"
  "shared user data, then the program fails|mapfail,exit 7|7|2|"
  "message on success|mapok|0|1|"
  "Wine crashes every time|segv|139|3|giving up"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name plan want_rc want_runs want_text <<<"$c"
  tr ',' '\n' <<<"$plan" >"$work/plan"
  rm -f "$work/runs"
  out=$(WORK=$work WINE=$work/wine TALVORIC_WINEPREFIX=$work/prefix \
    bash "$work/scripts/wine-run.sh" prog.exe --flag 2>&1)
  rc=$?
  runs=$(cat "$work/runs")
  problem=""
  [ "$rc" = "$want_rc" ] || problem+=" exit $rc, not $want_rc;"
  [ "$runs" = "$want_runs" ] || problem+=" $runs runs, not $want_runs;"
  [ -z "$want_text" ] || grep -qF -- "$want_text" <<<"$out" || problem+=" no \"$want_text\";"
  if [ -n "$problem" ]; then
    echo "FAIL $name:$problem"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
