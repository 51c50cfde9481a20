"""An independent PC/SC client (Debian's pyscard) that reads the card the Java bridge reads.

Usage: pyscard_peer.py READER [APDU_HEX...]
Talks to the daemon named by PCSCLITE_CSOCK_NAME. Connects shared to READER and prints
one line per observation, all values as pcsc-lite hands them out:
  readers HEX        the reader multi-string (names, each NUL-terminated, then one more NUL)
  protocol N         the active protocol
  state N            the state word from SCardStatus
  atr HEX            the ATR
  resp APDU HEX      the response to each APDU given
A failing call prints "error CALL 0xCODE" and exits 1.
"""
import sys

from smartcard import scard


def hexs(data):
    return bytes(data).hex().upper()


def check(call, rc):
    if rc != scard.SCARD_S_SUCCESS:
        print("error %s 0x%08X" % (call, rc & 0xFFFFFFFF))
        sys.exit(1)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    reader, apdus = sys.argv[1], sys.argv[2:]
    rc, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check("SCardEstablishContext", rc)
    rc, readers = scard.SCardListReaders(context, [])
    check("SCardListReaders", rc)
    print("readers", hexs(b"".join(r.encode("ascii") + b"\0" for r in readers) + b"\0"))

    rc, card, protocol = scard.SCardConnect(
        context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check("SCardConnect", rc)
    print("protocol", protocol)
    rc, _, state, _, atr = scard.SCardStatus(card)
    check("SCardStatus", rc)
    print("state", state)
    print("atr", hexs(atr))
    for apdu in apdus:
        rc, response = scard.SCardTransmit(card, protocol, list(bytes.fromhex(apdu)))
        check("SCardTransmit " + apdu, rc)
        print("resp", apdu.upper(), hexs(response))
    check("SCardDisconnect", scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD))
    check("SCardReleaseContext", scard.SCardReleaseContext(context))


if __name__ == "__main__":
    main()
