#!/usr/bin/env bash
# Prepares the Wine prefix the Windows builds' tests run in and keeps a wineserver running for
# it, so that test programs attach to a warm server instead of starting one. A server or
# Wine service process started under a test would inherit the test runner's pipes and keep
# it waiting; the ones started here write to the log beside the prefix instead.
# Idempotent and cheap when the server already runs. One prefix serves x86 and x86-64.
#
#   wine-setup.sh          create the prefix if needed, start the server if none runs
#   wine-setup.sh --stop   stop this prefix's server and its service processes
#
# The prefix is $TALVORIC_WINEPREFIX, by default in the user's cache directory.
set -euo pipefail

stop=0
case "${1:-}" in
  "") ;;
  --stop) stop=1 ;;
  *) echo "usage: wine-setup.sh [--stop]" >&2; exit 2 ;;
esac

prefix=${TALVORIC_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/talvoric-smartcard/wine}
export WINEPREFIX=$prefix WINEDEBUG=-all
# No Mono or Gecko installers, and no windows: the prefix is only for console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [ "$stop" = 1 ]; then
  [ -d "$prefix" ] && wineserver -k >/dev/null 2>&1 || true
  exit 0
fi

mkdir -p "$prefix"
log=$prefix.log
ready=$prefix/.talvoric-ready

# One setup at a time; the lock's descriptor is closed for everything Wine starts, which
# would hold it for as long as it runs.
exec 9>"$prefix.lock"
flock 9
{
  # Exit status 0: no server ran and this one now does, persistently; otherwise one runs.
  if wineserver -p 9>&- || [ ! -f "$ready" ]; then
    echo "=== $(date '+%F %T') wineboot -i"
    # The first run in a new server starts Wine's service processes; they belong here.
    wine wineboot -i 9>&- && touch "$ready"
  fi
} </dev/null >>"$log" 2>&1 || {
  echo "wine-setup.sh: preparing $prefix failed; see $log" >&2
  tail -n 20 "$log" >&2
  exit 1
}
