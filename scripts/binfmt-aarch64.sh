#!/usr/bin/env bash
# Lets the kernel run aarch64 programs through qemu-aarch64-static (binfmt_misc), for the
# linux-arm64 tests: the arm64 JVM starts its child processes through an aarch64 helper, which
# a JVM under plain qemu cannot start. The registration is machine-wide and gone after a boot,
# so the test setup makes it, and takes back only what it made.
#
#   binfmt-aarch64.sh setup --state FILE     mount binfmt_misc and register qemu's aarch64
#                                            entry, each only when missing; FILE records which
#   binfmt-aarch64.sh teardown --state FILE  undo what setup recorded in FILE, nothing else
#   binfmt-aarch64.sh active                 exit 0 when aarch64 programs run directly
#
# setup succeeds without binfmt_misc too (no root, a container that forbids the mount): it
# says so, and scripts/arm64-java.sh then runs each JVM under qemu-aarch64-static itself.
set -euo pipefail

mountpoint=/proc/sys/fs/binfmt_misc
entry=$mountpoint/qemu-aarch64
# Debian's entry (qemu-user-static): flag F opens the interpreter now, so that programs in other
# mount namespaces (the private PC/SC stack's) find it too.
conf=/usr/lib/binfmt.d/qemu-aarch64.conf

usage() { echo "usage: binfmt-aarch64.sh setup|teardown --state FILE | active" >&2; exit 2; }

active() {
  grep -qx enabled "$mountpoint/status" 2>/dev/null && grep -qx enabled "$entry" 2>/dev/null
}

command=${1:-}
[ $# -gt 0 ] && shift
state=
while [ $# -gt 0 ]; do
  case "$1" in
    --state) [ $# -ge 2 ] || usage; state=$2; shift 2 ;;
    *) usage ;;
  esac
done

case "$command" in
  active)
    active || exit 1
    ;;
  setup)
    [ -n "$state" ] || usage
    # A state file left by a setup that was never torn down keeps its records: what that setup
    # made is still this caller's to take back.
    mkdir -p "$(dirname "$state")"
    touch "$state"
    if [ ! -e "$mountpoint/register" ]; then
      if mount -t binfmt_misc binfmt_misc "$mountpoint" 2>/dev/null; then
        grep -qx mounted "$state" || echo mounted >>"$state"
      else
        echo "binfmt-aarch64.sh: cannot mount binfmt_misc; the JVMs run under qemu-aarch64-static instead"
        exit 0
      fi
    fi
    if [ ! -e "$entry" ]; then
      [ -f "$conf" ] || { echo "binfmt-aarch64.sh: $conf missing (qemu-user-static; see scripts/install-deps.sh)" >&2; exit 1; }
      if grep -v '^#' "$conf" >"$mountpoint/register" 2>/dev/null; then
        grep -qx registered "$state" || echo registered >>"$state"
      else
        echo "binfmt-aarch64.sh: cannot register the aarch64 entry; the JVMs run under qemu-aarch64-static instead"
      fi
    fi
    if active; then
      made=$(paste -sd' ' "$state")
      echo "binfmt-aarch64.sh: aarch64 programs run directly (${made:-already set up, nothing to undo})"
    else
      echo "binfmt-aarch64.sh: the aarch64 entry is not enabled; the JVMs run under qemu-aarch64-static instead"
    fi
    ;;
  teardown)
    [ -n "$state" ] || usage
    [ -f "$state" ] || { echo "binfmt-aarch64.sh: no $state: nothing to undo"; exit 0; }
    if grep -qx registered "$state" && [ -e "$entry" ]; then
      echo -1 >"$entry"
      echo "binfmt-aarch64.sh: removed the aarch64 entry"
    fi
    if grep -qx mounted "$state" && [ -e "$mountpoint/register" ]; then
      umount "$mountpoint"
      echo "binfmt-aarch64.sh: unmounted binfmt_misc"
    fi
    rm -f "$state"
    ;;
  *)
    usage
    ;;
esac
