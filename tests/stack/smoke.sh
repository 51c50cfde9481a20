#!/usr/bin/env bash
# Smoke test of the private PC/SC stack: two stacks with a card at once, the
# card's answers, removal and reinsertion, a stack without readers, and that
# stop leaves no process, socket or trace on the system's /run/pcscd behind.
# Exits 0 on success, 1 on failure, 77 (skipped) when not run as root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export VSTACK=$here/vstack.sh
PY=/usr/bin/python3
SKIP=77

[ "$(id -u)" = 0 ] || { echo "smoke: needs root for the namespaces; skipped"; exit $SKIP; }

root=$(mktemp -d "${TMPDIR:-/tmp}/vstack-smoke.XXXXXX")
stacks=("$root/a" "$root/b" "$root/c")
cleanup() {
  local d
  for d in "${stacks[@]}"; do VSTACK_DIR=$d "$VSTACK" stop >/dev/null 2>&1 || true; done
  rm -rf "$root"
}
trap cleanup EXIT

fail() { echo "smoke: FAIL: $*" >&2; exit 1; }
client() { VSTACK_DIR=$1 "$VSTACK" exec -- "$PY" -I -B "$here/smoke_card.py" "$2"; }
system_run_state() { stat -c '%i %Y %h' /run/pcscd 2>/dev/null || echo absent; }

run_before=$(system_run_state)
a=${stacks[0]} b=${stacks[1]} c=${stacks[2]}

# Both stacks use vpcd's fixed ports; each has its own network namespace.
VSTACK_DIR=$a "$VSTACK" start >/dev/null
VSTACK_DIR=$b "$VSTACK" start >/dev/null
client "$a" card
client "$b" card
client "$a" removal
client "$b" card   # untouched by the card change in a

pids=$(cat "$a"/state/*.proc "$b"/state/*.proc | cut -d' ' -f1)
VSTACK_DIR=$a "$VSTACK" stop
VSTACK_DIR=$b "$VSTACK" stop
VSTACK_DIR=$a "$VSTACK" stop   # idempotent
for pid in $pids; do
  state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1 || true)
  case $state in ""|Z|X) ;; *) fail "pid $pid still runs after stop" ;; esac
done
if pgrep -f "$root" >/dev/null; then fail "processes of $root remain: $(pgrep -af "$root")"; fi
[ ! -e "$a/run/pcscd.comm" ] || fail "stop left the socket $a/run/pcscd.comm"
PCSCLITE_CSOCK_NAME=$a/run/pcscd.comm "$PY" -I -B "$here/smoke_card.py" no-daemon

VSTACK_DIR=$c "$VSTACK" start --no-reader >/dev/null
client "$c" no-reader
VSTACK_DIR=$c "$VSTACK" stop

[ "$(system_run_state)" = "$run_before" ] || fail "/run/pcscd changed: $run_before -> $(system_run_state)"
echo "smoke: ok"
