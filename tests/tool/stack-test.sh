#!/usr/bin/env bash
# The command-line tool against the real pcsc-lite daemon with the vpcd virtual reader and the
# vicc virtual card (tests/stack/vstack.sh): every command's output and exit status, and the
# one-line errors for an unknown reader, a daemon without readers, no daemon, no card, a card
# removed while connected and a malformed APDU; the card's disposition after a raw session;
# --timeout against a daemon that never answers and a transaction another client holds; wait and
# watch across the card taken out and put back. Exit 77
# (skipped) when not run as root.
#
#   stack-test.sh --java JAVA --target TARGET --pcsc-bridge FILE [--ctapi-bridge FILE --ctpcsc FILE]
#                 --work DIR
#
# With the CT-API bridge and the CT-API terminal library (ctpcsc), --ctapi as well.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
java= target= bridge= work= ctapi_bridge= ctpcsc=
while [ $# -gt 0 ]; do
  case "$1" in
    --java) java=$2; shift 2 ;;
    --target) target=$2; shift 2 ;;
    --pcsc-bridge) bridge=$2; shift 2 ;;
    --ctapi-bridge) ctapi_bridge=$2; shift 2 ;;
    --ctpcsc) ctpcsc=$2; shift 2 ;;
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
cp "$bridge" ${ctapi_bridge:+"$ctapi_bridge"} "$work/dist/$target/"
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

# pcsc-lite's upper 16 bits of the state count events: the tool leaves them out.
status_of_card="reader: $card"$'\n'"atr: 3B951381018073FF01000B"$'\n'"state: 0x0034 \(present, powered, negotiable\)"$'\n'"protocol: T=1"
run "${tool[@]}" status "$card"
expect "status of the virtual card" 0 "$status_of_card" ""

run "${tool[@]}" status --share direct "$empty"
expect "status --share direct of the empty reader" 0 \
  "reader: $empty"$'\n'"atr: \(none\)"$'\n'"state: 0x0002 \(absent\)"$'\n'"protocol: undefined" ""

run "${tool[@]}" send "$card" "$select" "$challenge"
expect "send SELECT and GET CHALLENGE" 0 "$exchange" ""

# The stack's own command answers as many bytes as its extended Le asks: 65 533, the most
# vpcd carries, come back whole in one answer.
large=$(python3 -c 'print(bytes(i % 251 for i in range(65533)).hex().upper())')
run "${tool[@]}" send "$card" 80B0000000FFFD
expect "send: an answer of 65 533 data bytes" 0 "> 80B0000000FFFD"$'\n'"< ${large}9000  \(SW 9000\)" ""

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
  "error: SCardControl '$card': SCARD_E_UNSUPPORTED_FEATURE \(0x8010001F\): the feature is not supported"
run "${tool[@]}" status "$card"
expect "status after control, which reset the card it connected to directly" 0 "$status_of_card" ""

# --- what disconnecting does to the card

# pcsc-lite keeps the raw protocol on the card after a raw connection: later T=0 and T=1
# connections fail until the card is reset.
run "${tool[@]}" --protocol raw --disposition leave status "$card"
expect "status --protocol raw, leaving the card" 0 "$(printf '%s' "$status_of_card" | sed 's/T=1$/raw/')" ""
run "${tool[@]}" status "$card"
# Unless pcsc-lite powered the idle card down in between (a slow JVM under emulation takes long
# enough to start), the raw protocol is still there.
if [ "$RC" = 0 ]; then
  expect "a raw session left behind: the card was powered down meanwhile, and T=1 works" 0 "$status_of_card" ""
else
  expect "a raw session left behind makes a T=1 connection fail, and the error says what to try" 1 "" \
    "error: SCardConnect '$card': SCARD_E_PROTO_MISMATCH \(0x8010000F\): the card does not speak the requested protocols \(if an earlier connection used --protocol raw, reset the card: --protocol raw --disposition reset status '$card'\)"
fi
run "${tool[@]}" --protocol raw --disposition reset status "$card"
expect "what the error says to try" 0 "$(printf '%s' "$status_of_card" | sed 's/T=1$/raw/')" ""
run "${tool[@]}" status "$card"
expect "status after the reset" 0 "$status_of_card" ""
for opts in "--protocol raw" "--share direct --protocol raw" "--disposition unpower" "--disposition eject" \
  "--disposition reset"; do
  # shellcheck disable=SC2086  # opts is a list of options
  run "${tool[@]}" $opts status "$card"
  [ "$RC" = 0 ] || fail "status $opts" "exit status $RC: $ERR"
  run "${tool[@]}" send "$card" "$select" "$challenge"
  expect "send after status $opts" 0 "$exchange" ""
done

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
  "error: invalid APDU '00A4': an APDU has at least 4 bytes \(CLA INS P1 P2\), this one 2"
# All zeros: 00 after the header opens an extended length, and Lc 0000 announces no data.
printf '%065542d\n' 0 | sed 's/0/00/g' >"$work/zeros.apdu"
run "${tool[@]}" script "$card" "$work/zeros.apdu"
expect "65542 zero bytes are no APDU: nothing is sent" 2 "" \
  "error: $(re "$work/zeros.apdu"):1: invalid APDU '0{32}\.\.\.' \(131084 characters\): extended Lc 0000 announces no data, but 65535 bytes follow it"
run "${tool[@]}" send "$card" "$select" "$challenge"
expect "the card still answers" 0 "$exchange" ""

run "${tool[@]}" --protocol t0 send "$card" "$select"
expect "a protocol the card does not speak" 1 "" \
  "error: SCardConnect '$card': SCARD_E_PROTO_MISMATCH \(0x8010000F\): the card does not speak the requested protocols \(if an earlier connection used --protocol raw, reset the card: --protocol raw --disposition reset status '$card'\)"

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
OUT=$(cat "$work/removed.out") ERR=$(cat "$work/run.err")
expect "a card removed while connected" 1 "> $select"$'\n'"< 9000  \(SW 9000\)"$'\n'"> $challenge" \
  "error: <stdin>:2: SCardTransmit '$card': SCARD_W_REMOVED_CARD \(0x80100069\): the card has been removed"

run "${tool[@]}" status "$card"
expect "status after the card is gone" 1 "" \
  "error: SCardConnect '$card': SCARD_E_NO_SMARTCARD \(0x8010000C\): no card in the reader"
"$vstack" card-start 2>>"$work/vstack-card.log"
run "${tool[@]}" send "$card" "$select" "$challenge"
expect "send after the card is back" 0 "$exchange" ""

# wait and watch, through the javax.smartcardio provider.
run "${tool[@]}" wait "$card" present
expect "wait for a card that is there" 0 "$card: card present" ""
run "${tool[@]}" wait "$card" absent --timeout 0.3
expect "wait for the card to go: the time is up first" 1 "" \
  "error: wait: the card is still in '$card' after 0\.3 seconds \(--timeout\)"
run "${tool[@]}" wait 'No Such Reader' present
expect "wait on an unknown reader" 1 "" "error: wait: no reader 'No Such Reader' \(see list\)"
run "${tool[@]}" wait "$card" here
expect "wait for neither present nor absent" 2 "" \
  "error: wait: 'here' is neither present nor absent \(usage: wait <reader> present\|absent\)"

# --ctapi: the CT-API terminal library in front of the same readers, through the CT-API bridge.
if [ -n "$ctpcsc" ]; then
  t1=$ctpcsc#1
  run "${tool[@]}" status --ctapi "$t1"
  expect "status --ctapi" 0 "reader: $(re "$t1")"$'\n'"atr: 3B951381018073FF01000B"$'\n'"state: present"$'\n'"protocol: T=1" ""
  run "${tool[@]}" send --ctapi "$ctpcsc" "$select" "$challenge"
  expect "send --ctapi gives the card's answers (port 1 by default)" 0 "$exchange" ""
  printf '%s\n' "$select" "$challenge" >"$work/ctapi.apdu"
  run "${tool[@]}" script --ctapi "$t1" "$work/ctapi.apdu"
  expect "script --ctapi" 0 "$exchange" ""
  run "${tool[@]}" control --ctapi "$ctpcsc#2" 0 2013008000
  expect "control --ctapi: GET STATUS of the empty reader's terminal" 0 "> control 0x00000000 2013008000"$'\n'"< 8001009000" ""
  run "${tool[@]}" control --ctapi "$t1" 1
  expect "control --ctapi takes code 0 only" 2 "" \
    "error: with --ctapi the control code is 0: the bytes go to the terminal as a CT-BCS command"
  run "${tool[@]}" wait --ctapi "$t1" present
  expect "wait --ctapi" 0 "$(re "$t1"): card present" ""
  run "${tool[@]}" status --ctapi "$ctpcsc#2"
  expect "status --ctapi of the empty reader's terminal" 1 "" \
    "error: connect '$(re "$ctpcsc#2")': No card present: REQUEST ICC: SW 6200"
  run "${tool[@]}" --lib "$bridge" status --ctapi "$t1"
  expect "--ctapi takes no --lib" 2 "" "error: --lib is for PC/SC readers; --ctapi takes none"
  run "${tool[@]}" status --ctapi /nonexistent/libctapi.so
  expect "--ctapi with no such library" 3 "" \
    "error: cannot use the CT-API terminal '/nonexistent/libctapi\.so' \(--ctapi\): cannot use the CT-API library /nonexistent/libctapi\.so: .+"
fi

# Seen while the card is taken out and put back: a wait in each direction, and a watch.
has_line() { grep -qxF "$2" "$1" 2>/dev/null; }
timeout "$TOOL_TIMEOUT" "${tool[@]}" --output "$work/watch.out" watch >/dev/null 2>"$work/watch.err" &
watch_pid=$!
for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do has_line "$work/watch.out" "absent $empty" && break; sleep 0.1; done
if [ -n "$ctpcsc" ]; then
  timeout "$TOOL_TIMEOUT" "${tool[@]}" --output "$work/watch-ctapi.out" watch --ctapi "$ctpcsc#1;$ctpcsc#2" \
    >/dev/null 2>"$work/watch-ctapi.err" &
  watch_ctapi_pid=$!
  for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do has_line "$work/watch-ctapi.out" "absent $ctpcsc#2" && break; sleep 0.1; done
fi
timeout "$TOOL_TIMEOUT" "${tool[@]}" --output "$work/wait.out" wait "$card" absent >/dev/null 2>"$work/wait.err" &
wait_pid=$!
"$vstack" card-stop 2>>"$work/vstack-card.log"
set +e
wait $wait_pid
RC=$?
set -e
OUT=$(cat "$work/wait.out") ERR=$(cat "$work/wait.err")
expect "wait until the card is taken out" 0 "$card: no card" ""
timeout "$TOOL_TIMEOUT" "${tool[@]}" --output "$work/wait.out" wait "$card" present >/dev/null 2>"$work/wait.err" &
wait_pid=$!
"$vstack" card-start 2>>"$work/vstack-card.log"
set +e
wait $wait_pid
RC=$?
set -e
OUT=$(cat "$work/wait.out") ERR=$(cat "$work/wait.err")
expect "wait until the card is back" 0 "$card: card present" ""
for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do has_line "$work/watch.out" "inserted $card" && break; sleep 0.1; done
kill "$watch_pid" 2>/dev/null || true
wait "$watch_pid" 2>/dev/null || true
RC=0 OUT=$(cat "$work/watch.out") ERR=$(cat "$work/watch.err")
expect "watch: the state, then the card taken out and put back" 0 \
  "present $card"$'\n'"absent $empty"$'\n'"removed $card"$'\n'"inserted $card" ""
if [ -n "$ctpcsc" ]; then
  for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do has_line "$work/watch-ctapi.out" "inserted $ctpcsc#1" && break; sleep 0.1; done
  kill "$watch_ctapi_pid" 2>/dev/null || true
  wait "$watch_ctapi_pid" 2>/dev/null || true
  RC=0 OUT=$(cat "$work/watch-ctapi.out") ERR=$(cat "$work/watch-ctapi.err")
  expect "watch --ctapi: the card taken out and put back in the CT-API terminal" 0 \
    "present $(re "$ctpcsc#1")"$'\n'"absent $(re "$ctpcsc#2")"$'\n'"removed $(re "$ctpcsc#1")"$'\n'"inserted $(re "$ctpcsc#1")" ""
fi

# A well-formed case 3E APDU of 65542 bytes is more than vpcd frames (16-bit lengths): the
# virtual card dies in the middle of the exchange, and pcsc-lite says SCARD_E_NOT_TRANSACTED.
{ printf '00D6000000FFFF'; printf '%065535d' 0 | sed 's/0/CD/g'; echo; } >"$work/long.apdu"
run "${tool[@]}" script "$card" "$work/long.apdu"
expect "the card stops answering in the middle of an exchange" 1 "> 00D6000000FFFF(CD)+" \
  "error: $(re "$work/long.apdu"):1: SCardTransmit '$card': SCARD_E_NOT_TRANSACTED \(0x80100016\): the card or the reader stopped answering"
"$vstack" card-start 2>>"$work/vstack-card.log"

# --- --timeout: a transaction another client holds
#
# The limit counts from the tool's start, bridge loading included, which takes over a second on
# the arm64 JVM under qemu on two cores: the tests give the tool time to reach the call that hangs.
hang_timeout=5

mkfifo "$work/hold"
timeout "$TOOL_TIMEOUT" "${tool[@]}" --transaction script "$card" - <"$work/hold" >"$work/holder.out" 2>"$work/holder.err" &
holder=$!
exec {to_holder}>"$work/hold"
echo "$select" >&$to_holder
for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do
  grep -q '^< ' "$work/holder.out" && break
  sleep 0.1
done
# pcsc-lite holds a shared connect back while another client's transaction runs.
run "${tool[@]}" --timeout "$hang_timeout" --transaction send "$card" "$challenge"
expect "a transaction held by another client: --timeout" 5 "" \
  "error: timed out after $hang_timeout seconds \(--timeout\) in SCardConnect '$card'"
exec {to_holder}>&-
wait $holder || fail "the client holding the transaction" "$(cat "$work/holder.err")"
run "${tool[@]}" --timeout 60 --transaction send "$card" "$select" "$challenge"
expect "the transaction once it is free" 0 "$exchange" ""
"$vstack" stop 2>>"$work/vstack-card.log"

# --- --timeout: a daemon that accepts and never answers

/usr/bin/python3 "$here/silent_daemon.py" "$stacks/silent.comm" >"$work/silent.out" 2>&1 &
silent=$!
for ((i = 0; i < TOOL_TIMEOUT * 10; i++)); do
  grep -q '^ready' "$work/silent.out" && break
  sleep 0.1
done
PCSCLITE_CSOCK_NAME=$stacks/silent.comm run "${tool[@]}" --timeout "$hang_timeout" list
expect "a daemon that never answers: --timeout" 5 "" \
  "error: timed out after $hang_timeout seconds \(--timeout\) in SCardEstablishContext"
kill "$silent"
wait "$silent" 2>/dev/null || true

run "${tool[@]}" list
expect "no daemon behind the socket" 1 "" \
  "error: SCardEstablishContext: SCARD_E_NO_SERVICE \(0x8010001D\): the PC/SC service is not running"

start_stack none --no-reader
run "${tool[@]}" list
expect "a daemon without readers: list is empty, and no error" 0 "" ""
run "${tool[@]}" status "$card"
expect "a daemon without readers: status" 1 "" \
  "error: SCardConnect '$card': SCARD_E_UNKNOWN_READER \(0x80100009\): no reader of this name"
"$vstack" stop 2>>"$work/vstack-none.log"

check "the tool left nothing in its temporary directory" test -z "$(ls -A "$work/tmp")"
finish
