#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (see wine-setup.sh): the
# emulator CTest puts in front of the Windows builds' test programs. The program's exit
# status is this script's.
#
#   wine-run.sh [--dll-dir DIR]... PROGRAM.exe [ARGS...]
#
# Each --dll-dir (a host directory) is searched for the DLLs the program imports, after the
# program's own directory. TALVORIC_WINEDLLOVERRIDES adds DLL overrides for the program, in
# WINEDLLOVERRIDES' form.
#
# Wine itself fails now and then, in two ways that say nothing of the program it runs: it
# cannot map the process's shared user data ("failed to map the shared user data", the
# program never starts), or the wine process dies of SIGSEGV (seen at the exit of 32-bit
# programs that had finished and printed their results: a thread Wine starts while the
# process terminates takes a signal before it has a TEB). Either is run again, up to twice,
# with a line on standard error saying so. A fault of the program itself is not: Wine
# turns it into an exception, prints its report and exits with the exception's code.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dll_path=${WINEPATH:-}
while [ $# -gt 0 ]; do
  case "$1" in
    --dll-dir) dll_path=${dll_path:+$dll_path;}Z:$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: wine-run.sh [--dll-dir DIR]... PROGRAM.exe [ARGS...]" >&2; exit 2; }

"$here/wine-setup.sh" </dev/null >/dev/null

# The same environment wine-setup.sh prepared the prefix with.
export WINEPREFIX=${TALVORIC_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/talvoric-smartcard/wine}
# Wine's own messages are off, but for its virtual memory's errors: they tell a process that
# could not be set up. A test's own DLL overrides (TALVORIC_WINEDLLOVERRIDES, say
# "winscard=n,b" for Windows's search order: the program's directory before Wine's builtin
# DLLs) come after the prefix's.
export WINEDEBUG=-all,err+virtual
export WINEDLLOVERRIDES="mscoree,mshtml=${TALVORIC_WINEDLLOVERRIDES:+;$TALVORIC_WINEDLLOVERRIDES}"
[ -z "$dll_path" ] || export WINEPATH=$dll_path
unset DISPLAY WAYLAND_DISPLAY
wine=${WINE:-wine}

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
attempts=3
for attempt in $(seq "$attempts"); do
  rc=0
  # Standard error is passed on as it comes and kept, to tell Wine's own failure. The tee
  # gets a moment to finish (a Wine process left running may hold its input open), so that
  # its lines come before whatever follows.
  exec {err}> >(tee "$errors" >&2)
  tee_pid=$!
  "$wine" "$@" 2>&"$err" || rc=$?
  exec {err}>&-
  for _ in $(seq 20); do kill -0 "$tee_pid" 2>/dev/null || break; sleep 0.1; done
  if [ "$rc" -eq 139 ]; then
    cause="the wine process died of SIGSEGV"
  elif [ "$rc" -ne 0 ] && grep -q "failed to map the shared user data" "$errors"; then
    cause="Wine could not map the process's shared user data"
  else
    exit "$rc"
  fi
  [ "$attempt" -lt "$attempts" ] || break
  echo "wine-run.sh: $cause (Wine's failure, not the program's); running $1 again" >&2
done
echo "wine-run.sh: $cause $attempts times; giving up" >&2
exit "$rc"
