#!/usr/bin/env bash
# Runs one Windows program under Wine in the project's prefix (see wine-setup.sh): the
# emulator CTest puts in front of the Windows builds' test programs. The program's exit
# status is this script's.
#
#   wine-run.sh PROGRAM.exe [ARGS...]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
"$here/wine-setup.sh" </dev/null >/dev/null

# The same environment wine-setup.sh prepared the prefix with.
export WINEPREFIX=${TALVORIC_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/talvoric-smartcard/wine}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
