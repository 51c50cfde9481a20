"""The pyscard client of the real-stack benchmark: sends one APDU in timed loops and prints
the microseconds per call of each loop, one line per sample.

    python3 pyscard_client.py READER HEX-APDU CALLS-PER-SAMPLE SAMPLES
"""
import sys
import time

from smartcard import scard

WARMUP_CALLS = 5


def check(rv, what):
    if rv != scard.SCARD_S_SUCCESS:
        sys.exit("pyscard_client: %s: 0x%08X" % (what, rv & 0xFFFFFFFF))


def main():
    reader, hex_apdu, calls, samples = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    command = list(bytes.fromhex(hex_apdu))
    rv, context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
    check(rv, "SCardEstablishContext")
    rv, card, protocol = scard.SCardConnect(
        context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
    check(rv, "SCardConnect")
    for _ in range(WARMUP_CALLS):
        rv, response = scard.SCardTransmit(card, protocol, command)
        check(rv, "SCardTransmit")
    for _ in range(samples):
        start = time.perf_counter_ns()
        for _ in range(calls):
            rv, response = scard.SCardTransmit(card, protocol, command)
            check(rv, "SCardTransmit")
        print("%.3f" % ((time.perf_counter_ns() - start) / 1000.0 / calls))
    scard.SCardDisconnect(card, scard.SCARD_LEAVE_CARD)
    scard.SCardReleaseContext(context)


if __name__ == "__main__":
    main()
