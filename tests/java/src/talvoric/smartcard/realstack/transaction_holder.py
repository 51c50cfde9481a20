"""Another process holding a transaction on a reader, through Debian's pyscard.

Usage: transaction_holder.py READER BOUND_SECONDS
Talks to the daemon named by PCSCLITE_CSOCK_NAME. Connects shared to READER, begins a
transaction and prints "held". It ends the transaction when a line arrives on standard
input ("released told") or, at the latest, after BOUND_SECONDS ("released bound"), then
exits. A failing call prints "error CALL 0xCODE" and exits 1.
"""
import select
import sys

from smartcard import scard


def check(call, rc):
    if rc != scard.SCARD_S_SUCCESS:
        print("error %s 0x%08X" % (call, rc & 0xFFFFFFFF), flush=True)
        sys.exit(1)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    reader, bound = sys.argv[1], float(sys.argv[2])
    rc, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check("SCardEstablishContext", rc)
    rc, card, _ = scard.SCardConnect(
        context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check("SCardConnect", rc)
    check("SCardBeginTransaction", scard.SCardBeginTransaction(card))
    print("held", flush=True)
    told, _, _ = select.select([sys.stdin], [], [], bound)
    check("SCardEndTransaction", scard.SCardEndTransaction(card, scard.SCARD_LEAVE_CARD))
    print("released " + ("told" if told else "bound"), flush=True)
    check("SCardDisconnect", scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD))
    check("SCardReleaseContext", scard.SCardReleaseContext(context))


if __name__ == "__main__":
    main()
