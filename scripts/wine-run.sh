#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (see wine-setup.sh): the
# emulator CTest puts in front of the Windows builds' test programs. The program's exit
# status is this script's.
#
#   wine-run.sh [--dll-dir DIR]... PROGRAM.exe [ARGS...]
#
# Each --dll-dir (a host directory) is searched for the DLLs the program imports, after the
# program's own directory.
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
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -z "$dll_path" ] || export WINEPATH=$dll_path
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
