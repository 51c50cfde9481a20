"""Client half of smoke.sh: checks one private stack through Debian's pyscard.

Usage: smoke_card.py card|removal|no-reader|no-daemon
Uses PCSCLITE_CSOCK_NAME, VSTACK_READER, VSTACK_EMPTY_READER; 'removal' also
runs "$VSTACK card-stop" and "$VSTACK card-start".
"""
import os
import subprocess
import sys

from smartcard import scard

ATR = bytes.fromhex("3B 95 13 81 01 80 73 FF 01 00 0B")
SCARD_E_NO_SMARTCARD = 0x8010000C
SCARD_E_NO_SERVICE = 0x8010001D
SCARD_E_NO_READERS_AVAILABLE = 0x8010002E
SCARD_W_REMOVED_CARD = 0x80100069

# (name, command APDU, expected response length, expected status word)
APDUS = [
    ("GET CHALLENGE", "00 84 00 00 08", 8, 0x9000),
    ("SELECT MF, no response data", "00 A4 00 0C 02 3F 00", 0, 0x9000),
    ("SELECT unknown AID", "00 A4 04 00 07 A0 00 00 00 03 10 10", 0, 0x6A82),
    ("READ BINARY without current EF", "00 B0 00 00 04", 0, 0x6986),
    ("unknown instruction", "00 00 00 00", 0, 0x6D00),
]

# The stack's own command (vicc_launcher.py): 80 B0 00 00 00 Le1 Le2 answers Le bytes i mod 251.
LARGE_ANSWERS = [(1, 0x9000), (65533, 0x9000), (65534, 0x6700)]

failures = []


def code(rc):
    return rc & 0xFFFFFFFF


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


def check_rc(what, rc, want):
    check(what, "0x%08X" % code(rc), "0x%08X" % want)


def context():
    rc, ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check_rc("SCardEstablishContext", rc, 0)
    if rc:
        sys.exit("smoke: FAIL: %s" % failures)
    return ctx


def connect(ctx, reader):
    rc, handle, proto = scard.SCardConnect(
        ctx, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check_rc("SCardConnect(%s)" % reader, rc, 0)
    check("protocol", proto, scard.SCARD_PROTOCOL_T1)
    return handle, proto


def check_atr(handle):
    rc, _, _, _, atr = scard.SCardStatus(handle)
    check_rc("SCardStatus", rc, 0)
    check("ATR", bytes(atr).hex(" ").upper(), ATR.hex(" ").upper())


def card():
    ctx = context()
    rc, readers = scard.SCardListReaders(ctx, [])
    check_rc("SCardListReaders", rc, 0)
    card_reader, empty_reader = os.environ["VSTACK_READER"], os.environ["VSTACK_EMPTY_READER"]
    check("readers", readers, [card_reader, empty_reader])

    rc, _, _ = scard.SCardConnect(ctx, empty_reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1)
    check_rc("SCardConnect(empty reader)", rc, SCARD_E_NO_SMARTCARD)

    handle, proto = connect(ctx, card_reader)
    check_atr(handle)
    for name, apdu, length, sw in APDUS:
        rc, resp = scard.SCardTransmit(handle, proto, list(bytes.fromhex(apdu)))
        check_rc(name + ": SCardTransmit", rc, 0)
        check(name + ": length", len(resp) - 2, length)
        check(name + ": SW", "%04X" % ((resp[-2] << 8 | resp[-1]) if len(resp) >= 2 else -1), "%04X" % sw)
    for le, sw in LARGE_ANSWERS:
        rc, resp = scard.SCardTransmit(handle, proto, [0x80, 0xB0, 0, 0, 0, le >> 8, le & 0xFF])
        check_rc("%d-byte answer: SCardTransmit" % le, rc, 0)
        want = [i % 251 for i in range(le)] if sw == 0x9000 else []
        check("%d-byte answer" % le, (resp[:-2] == want, "%04X" % (resp[-2] << 8 | resp[-1])), (True, "%04X" % sw))
    scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)


def removal():
    vstack = os.environ["VSTACK"]
    ctx = context()
    reader = os.environ["VSTACK_READER"]
    handle, proto = connect(ctx, reader)

    subprocess.run([vstack, "card-stop"], check=True)
    check_rc("SCardStatus after removal", scard.SCardStatus(handle)[0], SCARD_W_REMOVED_CARD)
    check_rc("SCardTransmit after removal",
             scard.SCardTransmit(handle, proto, [0, 0, 0, 0])[0], SCARD_W_REMOVED_CARD)
    rc, _, _ = scard.SCardConnect(ctx, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1)
    check_rc("SCardConnect without card", rc, SCARD_E_NO_SMARTCARD)

    subprocess.run([vstack, "card-start"], check=True)
    rc, proto = scard.SCardReconnect(handle, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T1,
                                     scard.SCARD_RESET_CARD)
    check_rc("SCardReconnect after reinsertion", rc, 0)
    check_atr(handle)
    rc, resp = scard.SCardTransmit(handle, proto, [0x00, 0x84, 0x00, 0x00, 0x08])
    check("GET CHALLENGE after reinsertion", (code(rc), len(resp), resp[-2:]), (0, 10, [0x90, 0x00]))
    scard.SCardDisconnect(handle, scard.SCARD_LEAVE_CARD)


def no_reader():
    rc, readers = scard.SCardListReaders(context(), [])
    check_rc("SCardListReaders without readers", rc, SCARD_E_NO_READERS_AVAILABLE)


def no_daemon():
    rc, _ = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check_rc("SCardEstablishContext without daemon", rc, SCARD_E_NO_SERVICE)


def main():
    modes = {"card": card, "removal": removal, "no-reader": no_reader, "no-daemon": no_daemon}
    if len(sys.argv) != 2 or sys.argv[1] not in modes:
        sys.exit("usage: smoke_card.py " + "|".join(modes))
    modes[sys.argv[1]]()
    for f in failures:
        print("smoke: FAIL (%s): %s" % (sys.argv[1], f), file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
