"""Tiny PC/SC client that waits for the private stack to reach a state.

Usage: vstack_probe.py --timeout S [--watch-pid PID] [--readers N]
                       [--card READER present|absent]
Talks to the daemon named by PCSCLITE_CSOCK_NAME. Exits 0 once the daemon
answers, lists N readers (0: answers "no readers") and the card state in
READER matches; exits 1 with the last observation after the timeout or as
soon as the watched process is gone.
"""
import argparse
import sys
import time

from smartcard import scard

POLL_INTERVAL_S = 0.05
STATUS_CHANGE_TIMEOUT_MS = 0  # just read the current state


def code(rc):
    return rc & 0xFFFFFFFF


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return True
    return stat.rsplit(")", 1)[1].split()[0] in ("Z", "X")


def observe(args):
    """Returns None when the wanted state is reached, else what was seen."""
    rc, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    if rc != scard.SCARD_S_SUCCESS:
        return "SCardEstablishContext: 0x%08X" % code(rc)
    try:
        rc, readers = scard.SCardListReaders(ctx, [])
        if args.readers == 0:
            if code(rc) == code(scard.SCARD_E_NO_READERS_AVAILABLE):
                return None
            return "SCardListReaders: 0x%08X %r" % (code(rc), readers)
        if rc != scard.SCARD_S_SUCCESS:
            return "SCardListReaders: 0x%08X" % code(rc)
        if args.readers is not None and len(readers) != args.readers:
            return "readers: %r" % readers
        if args.card is None:
            return None
        reader, want = args.card
        if reader not in readers:
            return "reader %r not in %r" % (reader, readers)
        rc, states = scard.SCardGetStatusChange(
            ctx, STATUS_CHANGE_TIMEOUT_MS, [(reader, scard.SCARD_STATE_UNAWARE)])
        if rc != scard.SCARD_S_SUCCESS:
            return "SCardGetStatusChange: 0x%08X" % code(rc)
        event_state = states[0][1] & 0xFFFF  # the upper half is an event counter
        present = bool(event_state & scard.SCARD_STATE_PRESENT)
        if present == (want == "present"):
            return None
        return "%s: state 0x%04X" % (reader, event_state)
    finally:
        scard.SCardReleaseContext(ctx)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--timeout", type=float, required=True)
    p.add_argument("--watch-pid", type=int)
    p.add_argument("--readers", type=int)
    p.add_argument("--card", nargs=2, metavar=("READER", "present|absent"))
    args = p.parse_args()
    if args.card and args.card[1] not in ("present", "absent"):
        p.error("--card wants 'present' or 'absent'")

    deadline = time.monotonic() + args.timeout
    while True:
        seen = observe(args)
        if seen is None:
            return 0
        if args.watch_pid and process_gone(args.watch_pid):
            print("process %d exited; last seen: %s" % (args.watch_pid, seen), file=sys.stderr)
            return 1
        if time.monotonic() >= deadline:
            print("timed out after %gs; last seen: %s" % (args.timeout, seen), file=sys.stderr)
            return 1
        time.sleep(POLL_INTERVAL_S)


if __name__ == "__main__":
    sys.exit(main())
