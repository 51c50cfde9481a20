#!/usr/bin/env bash
# A session through the command-line tool against a virtual card: installs what it needs,
# builds the Linux x86-64 bridge and the jar, starts a private PC/SC daemon with the vpcd
# virtual reader and a vicc virtual card (tests/stack/vstack.sh), lists the readers, shows
# the card's ATR, state and protocol, sends SELECT and GET CHALLENGE, and stops the stack
# again, also on failure. Exits non-zero when any step or the card's answers fail. Run as root.
#
#   scripts/demo.sh [--no-build | --jar FILE]
#
# --no-build: use dist/talvoric-smartcard.jar as it is; --jar FILE: use that jar, build nothing.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=1
jar=dist/talvoric-smartcard.jar
case ${1:-} in
  --no-build) build=0 ;;
  --jar) build=0; jar=${2:?--jar needs a file} ;;
  "") ;;
  *) echo "demo.sh: unknown argument $1" >&2; exit 2 ;;
esac
jdk=${TALVORIC_JDK:-/usr/lib/jvm/java-17-openjdk-amd64}

if [ "$build" = 1 ]; then
  bash scripts/install-deps.sh --no-cross
  mkdir -p build
  cmake --preset linux-x86_64 >build/demo-configure.log 2>&1 || { cat build/demo-configure.log; exit 1; }
  cmake --build --preset linux-x86_64 -j "$(nproc)" >build/demo-build.log 2>&1 || { tail -n 50 build/demo-build.log; exit 1; }
  cmake --install build/linux-x86_64 >/dev/null
  bash scripts/build-jar.sh >/dev/null
fi
[ -f "$jar" ] || { echo "demo.sh: $jar is missing; run without --no-build" >&2; exit 1; }

# A short state directory: the daemon's socket path must fit a sockaddr_un.
stack=$(mktemp -d "${TMPDIR:-/tmp}/demo.XXXXXX")
stop_stack() {
  VSTACK_DIR=$stack bash tests/stack/vstack.sh stop --purge >/dev/null 2>&1 || true
  rm -f "$stack.log"
}
trap stop_stack EXIT
env_lines=$(VSTACK_DIR=$stack bash tests/stack/vstack.sh start 2>"$stack.log") || { cat "$stack.log" >&2; exit 1; }
rm -f "$stack.log"
eval "$env_lines"

# Prints the command as a user types it, then its output.
tool() {
  local a line="\$ java -jar $jar"
  for a in "$@"; do
    case $a in *[!A-Za-z0-9_./:-]*) line+=" '$a'" ;; *) line+=" $a" ;; esac
  done
  printf '\n%s\n' "$line"
  "$jdk/bin/java" -jar "$jar" "$@" | tee "$stack/last.out"
}

tool list
grep -qx "$VSTACK_READER" "$stack/last.out"
tool status "$VSTACK_READER"
grep -q '^atr: 3B' "$stack/last.out"
tool send "$VSTACK_READER" 00A4000C023F00 0084000008
[ "$(grep -c '(SW 9000)$' "$stack/last.out")" -eq 2 ]
echo
echo "demo.sh: session against the virtual card done"
