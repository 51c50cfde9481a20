#!/usr/bin/env bash
# The command-line tool against the real pcsc-lite daemon with the vpcd virtual reader and the
# vicc virtual card (tests/stack/vstack.sh): every command's output and exit status, and the
# one-line errors for an unknown reader, a daemon without readers, no daemon, no card, a card
# removed while connected and a malformed APDU. Exit 77 (skipped) when not run as root.
#
#   stack-test.sh --java JAVA --target TARGET --pcsc-bridge FILE --work DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
java= target= bridge= work=
while [ $# -gt 0 ]; do
  case "$1" in
    --java) java=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --pcsc-bridge) bridge=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "stack-test.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
: "${java:?}" "${target:?}" "${bridge:?}" "${work:?}"
[ "$(id -u)" = 0 ] || { echo "stack-test.sh: the virtual stack needs root; skipped"; exit 77; }
# shellcheck source=tests/tool/lib.sh
source "$here/lib.sh"

vstack=$root/tests/stack/vstack.sh
rm -rf "$work"
mkdir -p "$work/dist/$target" "$work/tmp"
cp "$bridge" "$work/dist/$target/"
bash "$root/scripts/build-jar.sh" --dist "$work/dist" --out "$work/talvoric-smartcard.jar" >/dev/null

# Short state directories: the daemon's socket path must fit a sockaddr_un.
stacks=$(mktemp -d "${TMPDIR:-/tmp}/tool-st.XXXXXX")
cleanup() {
  local d
  for d in "$stacks"/*; do [ -d "$d" ] && VSTACK_DIR=$d "$vstack" stop --purge >/dev/null 2>&1 || true; done
  rm -rf "$stacks"
}
trap cleanup EXIT

start_stack() {  # start_stack NAME [vstack options]: sets PCSCLITE_CSOCK_NAME and VSTACK_DIR
  local name=$1
  shift
  local lines
  lines=$(VSTACK_DIR=$stacks/$name "$vstack" start "$@" 2>"$work/vstack-$name.log") ||
    { cat "$work/vstack-$name.log"; echo "stack-test.sh: the virtual stack '$name' did not start" >&2; exit 1; }
  eval "$lines"
}

tool=("$java" -Djava.io.tmpdir="$work/tmp" -jar "$work/talvoric-smartcard.jar")
card='Virtual PCD 00 00'
empty='Virtual PCD 00 01'
select=00A4000C023F00
challenge=0084000008
exchange="> $select"$'\n'"< 9000  \(SW 9000\)"$'\n'"> $challenge"$'\n'"< [0-9A-F]{16}9000  \(SW 9000\)"

start_stack card

run "${tool[@]}" list
expect "list" 0 "$card"$'\n'"$empty" ""

# The state's upper 16 bits count events; the low 16 are the card's state.
run "${tool[@]}" status "$card"
expect "status of the virtual card" 0 \
  "reader: $card"$'\n'"atr: 3B951381018073FF01000B"$'\n'"state: 0x[0-9A-F]{4}0034 \(present, powered, negotiable\)"$'\n'"protocol: T=1" ""

run "${tool[@]}" status --share direct "$empty"
expect "status --share direct of the empty reader" 0 \
  "reader: $empty"$'\n'"atr: \(none\)"$'\n'"state: 0x[0-9A-F]{4}0002 \(absent\)"$'\n'"protocol: undefined" ""

run "${tool[@]}" send "$card" "$select" "$challenge"
expect "send SELECT and GET CHALLENGE" 0 "$exchange" ""

cat >"$work/session.apdu" <<EOF
# SELECT the master file without FCI, then ask for 8 random bytes

00 A4 00 0C 02 3F 00   # blanks inside are fine
$challenge
EOF
for opts in "" "--transaction" "--share exclusive --transaction" "--protocol t1"; do
  # shellcheck disable=SC2086  # opts is a list of options
  run "${tool[@]}" $opts script "$card" "$work/session.apdu"
  expect "script ${opts:-(default options)}" 0 "$exchange" ""
done

run "${tool[@]}" control "$card" ctl:3400
expect "control: vpcd supports no control codes" 1 "> control 0x42000D48" \
  "error: SCardControl: SCARD_E_UNSUPPORTED_FEATURE \(0x8010001F\): the feature is not supported"

# --- the one-line errors

run "${tool[@]}" status 'No Such Reader'
expect "an unknown reader" 1 "" \
  "error: SCardConnect 'No Such Reader': SCARD_E_UNKNOWN_READER \(0x80100009\): no reader of this name"

run "${tool[@]}" status "$empty"
expect "status of a reader without a card" 1 "" \
  "error: SCardConnect '$empty': SCARD_E_NO_SMARTCARD \(0x8010000C\): no card in the reader"
run "${tool[@]}" send "$empty" "$select"
expect "send to a reader without a card" 1 "" \
  "error: SCardConnect '$empty': SCARD_E_NO_SMARTCARD \(0x8010000C\): no card in the reader"

run "${tool[@]}" send "$card" "$select" 0G
expect "a malformed APDU: nothing is sent" 2 "" "error: invalid APDU hex '0G': 'G' is not a hex digit"
run "${tool[@]}" send "$card" 00A4
expect "an APDU shorter than its header" 2 "" \
  "error: invalid APDU hex '00A4': an APDU has at least 4 bytes \(CLA INS P1 P2\), this one 2"

run "${tool[@]}" --protocol t0 send "$card" "$select"
expect "a protocol the card does not speak" 1 "" \
  "error: SCardConnect '$card': SCARD_E_PROTO_MISMATCH \(0x8010000F\): the card does not speak the requested protocols"

# The card goes while the tool holds it: a script read from standard input as it comes.
mkfifo "$work/in"
timeout "$TOOL_TIMEOUT" "${tool[@]}" --transaction script "$card" - <"$work/in" >"$work/removed.out" 2>"$work/run.err" &
pid=$!
exec {to_tool}>"$work/in"
echo "$select" >&$to_tool
for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do
  grep -q '^< ' "$work/removed.out" && break
  sleep 0.1
done
"$vstack" card-stop 2>>"$work/vstack-card.log"
echo "$challenge" >&$to_tool
exec {to_tool}>&-
set +e
wait $pid
RC=$?
set -e
OUT=$(grep -v -e '^try to load lib: ' -e '^$' "$work/removed.out" || true) ERR=$(cat "$work/run.err")
expect "a card removed while connected" 1 "> $select"$'\n'"< 9000  \(SW 9000\)"$'\n'"> $challenge" \
  "error: SCardTransmit: SCARD_W_REMOVED_CARD \(0x80100069\): the card has been removed"

run "${tool[@]}" status "$card"
expect "status after the card is gone" 1 "" \
  "error: SCardConnect '$card': SCARD_E_NO_SMARTCARD \(0x8010000C\): no card in the reader"
"$vstack" card-start 2>>"$work/vstack-card.log"
run "${tool[@]}" send "$card" "$select" "$challenge"
expect "send after the card is back" 0 "$exchange" ""
"$vstack" stop 2>>"$work/vstack-card.log"

run "${tool[@]}" list
expect "no daemon behind the socket" 1 "" \
  "error: SCardEstablishContext: SCARD_E_NO_SERVICE \(0x8010001D\): the PC/SC service is not running"

start_stack none --no-reader
run "${tool[@]}" list
expect "a daemon without readers: list" 1 "" \
  "error: SCardListReaders: SCARD_E_NO_READERS_AVAILABLE \(0x8010002E\): no reader is available"
run "${tool[@]}" status "$card"
expect "a daemon without readers: status" 1 "" \
  "error: SCardConnect '$card': SCARD_E_UNKNOWN_READER \(0x80100009\): no reader of this name"
"$vstack" stop 2>>"$work/vstack-none.log"

check "the tool left nothing in its temporary directory" test -z "$(ls -A "$work/tmp")"
finish
