#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/<target>/ (run it after changing the input format).

An input is a sequence of native calls: a byte choosing the method, a byte planning a JNI
failure (0: none; 0x80 | n: the n+1-th fallible JNI call fails), the method's arguments;
when the bridge calls the hostile library, the library reads its answers next. Zeros mean
the plain answer everywhere (success, exact lengths, everything written), so each seed
spells out only what it varies. Files named regress-* are kept inputs of faults found and
are not written here.
"""
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))


def flat(chunks):
    for c in chunks:
        if c and isinstance(c[0], list):
            yield from flat(c)
        else:
            yield bytes(c)


def write(target, name, chunks):
    data = b"".join(flat(chunks))
    path = os.path.join(here, "corpus", target, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"{path}: {len(data)} bytes")


# --- PC/SC: method numbers as pcsc_fuzz.cpp's switch has them.
INIT, ESTABLISH, RELEASE, LIST, CONNECT, RECONNECT, DISCONNECT, BEGIN, END, TRANSMIT, CONTROL, STATUS = range(12)
OK = [0]          # the library's return code: success
LEN_EXACT = [0]   # a reported length: the one given
WRITE_ALL = [0]   # a write count: all of the buffer


def boundary(i):   # a reported length from the boundary table
    return [4, i]


B_2001, B_34, B_7FFFFFFF, B_80000000, B_FFFFFFFF = 11, 5, 18, 19, 20

pcsc_session = [
    [INIT, 0, 0],                                  # the full hostile library
    [ESTABLISH, 0], [0, 5], OK,                    # context 6
    [LIST, 0, 0], [0], LEN_EXACT, OK,              # query: 14 bytes
    WRITE_ALL, [0x41], LEN_EXACT, OK,              # filled as queried
    [CONNECT, 0, 0, 0, 0, 2, 0, 3, 0], [0, 7], [0, 1], OK,   # card 8, T=1
    [TRANSMIT, 0, 0, 1, 5, 0x10],                  # T=1, a 5-byte command
    [1, 2], [0x90], [1, 2], OK, [1], WRITE_ALL, [0x33],      # 2 bytes back; scribbles
    [CONTROL, 0, 0, 0, 1, 4, 0x20], [3, 0x10, 0], [0x11], [0], OK, [0, 0, 0],
    [STATUS, 0, 0, 0, 0, 0],                       # state and protocol arrays of one
    WRITE_ALL, [0x52], LEN_EXACT, [1, 11], [0x3B], [1, 11], [0, 6], [0, 1], OK,
    [BEGIN, 0, 0], OK, [END, 0, 0, 0, 0], OK,
    [RECONNECT, 0, 0, 0, 2, 0, 2, 0, 1, 0], [0, 1], OK,
    [DISCONNECT, 0, 0, 0, 1], OK,
    [RELEASE, 0, 0], OK,
]
write("pcsc", "session", pcsc_session)

# The provider's own natives (pcsc_calls_fuzz.cpp's switch, after Pcsc's twelve).
(C_BIND, C_ESTABLISH, C_HANDLE, C_LIST, C_CONNECT, C_RECONNECT, C_STATUS, C_TRANSMIT, C_CONTROL, C_ATTRIB,
 C_STATE) = range(12, 23)
C_CANCEL, C_RELEASE = 1, 0                         # C_HANDLE's first byte
write("pcsc", "provider-calls", [
    [C_BIND, 0, 0],                                # the full hostile library
    [C_ESTABLISH, 0], [0, 5], OK,                  # context 6
    [C_LIST, 0, 0],                                # the stack's 2048 bytes offered
    [1, 14], [0x41], [1, 14], OK,                  # 14 bytes, not all UTF-8, the last name cut
    [C_CONNECT, 0, 0, 0, 0, 2, 0, 3, 4], [0, 7], [0, 1], OK,  # "Hostile Reader 0": card 8, T=1
    [C_TRANSMIT, 0, 0, 0, 2, 5, 0x10, 0, 3],       # T=1, a 5-byte command, 258 bytes offered
    [1, 2], [0x90], [1, 2], OK, [1], WRITE_ALL, [0x33],      # 2 bytes back; scribbles
    [C_TRANSMIT, 0, 0, 0, 2, 5, 0x10, 0, 8],       # 65538 bytes offered
    WRITE_ALL, [0x61], [2, 5], OK, [0, 0, 0],      # all written, 7 more reported
    [C_CONTROL, 0, 0, 0, 1, 0, 0, 0, 0],           # an empty command, no receive area
    WRITE_ALL, [0], LEN_EXACT, OK, [0, 0, 0],
    [C_STATUS, 0, 0, 4],                           # state and protocol
    WRITE_ALL, [0], LEN_EXACT, [1, 11], [0x3B], [1, 11], [0, 6], [0, 1], OK,
    [C_STATE, 0, 0, 0, 2, 0, 2],                   # the plug-and-play name and a reader
    [4], [0, 0, 0, 0], [0x22, 0, 1, 0], [4], [2],  # current states; event and ATR arrays
    [3, 2], [2], [0], [1, 0],                      # PnP: changed, no ATR
    [1, 0x22, 0, 2, 0], [1, 11], [0x3B], [4, B_FFFFFFFF], OK,  # a card; an ATR claimed too long
    [C_ATTRIB, 0, 0, 0, 3],                        # 1024 bytes offered
    [1, 5], [0x0A], [2, 0], OK,                    # 5 written, 1025 reported
    [0], [1, 200], OK,                             # asked: 200
    WRITE_ALL, [0x0B], LEN_EXACT, OK,
    [C_HANDLE, 0, C_CANCEL, 0], [4, 14],           # SCardCancel fails: SCARD_W_REMOVED_CARD
    [C_STATE, 0, 0, 0, 1, 2, 4], [0, 0, 0, 0], [4, 0],  # one reader, no ATR array
    [0, 0], [2], [0], LEN_EXACT, [4, 6],           # SCARD_E_TIMEOUT: false
    [C_HANDLE, 0, C_RELEASE, 0], OK,
])

# Calls before any initLib, then libraries lacking a symbol, a missing file, a null path,
# a path with U+0000, an executable; each followed by a call that needs what is missing.
NO_T1 = 0x80 + 1 + 12    # the variant without g_rgSCardT1Pci
NO_CONTROL = 0x80 + 1 + 8
NO_STATUS = 0x80 + 1 + 4
MISSING, NULL_PATH, NUL_SUFFIX, EXECUTABLE = 0x80 + 15, 0x80 + 16, 0x80 + 17, 0x80 + 18
write("pcsc", "variants", [
    [CONTROL, 0, 0, 0, 0, 0xFF], [TRANSMIT, 0, 0, 1, 0, 0], [ESTABLISH, 0], [STATUS, 0, 0, 1, 0, 1],
    [INIT, 0, NO_T1], [TRANSMIT, 0, 0, 1, 3, 0], [TRANSMIT, 0, 0, 0, 3, 0], [0], [0], [0], OK, [0, 0, 0],
    [INIT, 0, NO_CONTROL], [CONTROL, 0, 0, 0, 1, 2, 0],
    [INIT, 0, NO_STATUS], [STATUS, 0, 0, 0, 0, 0],
    [INIT, 0, MISSING], [INIT, 0, NULL_PATH], [INIT, 0, NUL_SUFFIX], [INIT, 0, EXECUTABLE],
    [TRANSMIT, 0, 0, 7, 0, 2, 0],                  # a legal protocol with high bits
])

# Lengths above every buffer: reader lists at and past the largest Java string, a filling
# call that reports fewer and more bytes than the query, receive and ATR lengths past
# their buffers, an empty out-array.
write("pcsc", "lengths", [
    [INIT, 0, 0], [ESTABLISH, 0], [0, 5], OK,
    [LIST, 0, 0], [0], boundary(B_7FFFFFFF), OK, [1, 20], [0x61], [1, 10], OK,
    [LIST, 0, 0], [0], boundary(B_80000000), OK,
    [LIST, 0, 0], [0], boundary(B_FFFFFFFF), OK,
    [LIST, 0, 0], [0], [1, 40], OK, [1, 20], [0xE4], [2, 5], OK,
    [CONNECT, 0, 0, 2, 0, 0, 0, 0, 0], [2, 0xEF, 0xBE, 0xAD, 0xDE, 0x01, 0, 0, 0x80], [1, 0xFF, 0xFF, 0xFF, 0xFF], OK,
    [TRANSMIT, 0, 0, 0, 4, 0], WRITE_ALL, [0x10], boundary(B_FFFFFFFF), OK, [0, 0, 0],
    [TRANSMIT, 0, 0, 2, 4, 0], [1, 3], [0x10], boundary(B_2001), OK, [0, 0, 0],
    [CONTROL, 0, 0, 0, 0, 0, 0], WRITE_ALL, [0x20], [6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF], OK, [0, 0, 0],
    [STATUS, 0, 0, 0, 0, 0], [0], [0], boundary(B_2001), WRITE_ALL, [0x3B], boundary(B_34), [0, 7], [0, 8], OK,
    [STATUS, 0, 0, 0, 0, 2], [0], [0], [0], [0], [0], [0], [0, 1], [0, 1], OK,
    [RECONNECT, 0, 0, 0, 0, 0, 0, 0, 0, 2], [0, 1], OK,
    [ESTABLISH, 0], [0, 1], [7, 1],                # 64-bit code, low 32 bits zero
])

# One JNI failure in each call, at its first, second and third fallible JNI call; the
# library's answers are there only where the call still reaches the library.
faults = [[INIT, 0x80, 0], [INIT, 0x91, 0], [INIT, 0x82, 0], [INIT, 0, 0]]
for n in range(3):
    fail = 0x80 | (n << 4) | n
    faults += [
        [ESTABLISH, 0], [0, 5], [4, 2],
        [LIST, fail, 0], [0], [4, 0], [4, 3],
        [LIST, fail, 0], [0], LEN_EXACT, OK, WRITE_ALL, [0x41], LEN_EXACT, OK,
        [CONNECT, fail, 0, 0, 0, 0, 0, 0, 0], [[0, 1], [0, 1], OK] if n > 0 else [],
        [TRANSMIT, fail, 0, 1, 3, 0], [[0], [0], [0], OK, [0, 0, 0]] if n == 2 else [],
        [CONTROL, fail, 0, 0, 0, 3, 0], [[0], [0], [0], [4, 1], [0, 0, 0]] if n == 2 else [],
        [STATUS, fail, 0, 0, 0, 0], [0], [0], [0], [0], [0], [0], [0, 0], [0, 0], OK,
        [DISCONNECT, fail, 0, 0, 0], [4, 2],
    ]
write("pcsc", "jni-failures", faults)

# --- CT-API: method numbers as ctapi_fuzz.cpp's switch has them.
C_INIT, C_UNLOAD, C_CTINIT, C_CLOSE, C_DATA = range(5)
IDX_LAST, IDX_MINUS1, IDX_50, IDX_49 = [0], [3], [4], [5]

ct_session = [
    [C_INIT, 0, 0],
    [C_CTINIT, 0] + IDX_LAST + [0, 1, 0, 1], [0],
    # index, ctn, dad 0x12, sad 2, a 5-byte command, lenc = 5, a 200-byte response, maxLenr 200
    [C_DATA, 0] + IDX_LAST + [0, 1, 0, 0x12, 0, 2, 5, 0x00, 0, 200, 0x40, 0],
    [1, 4], [0x90], [0], [1], [4], [0x12], [0x02], [0], [1], [1, 2], [0x77],
    [C_DATA, 0] + IDX_LAST + [0, 1, 0, 0x12, 0, 2, 5, 0x00, 0, 200, 0x40, 1, 100],
    WRITE_ALL, [0x90], [0], [4, 13], [0, 0, 0, 0, 0, 0],    # lenr 65000 reported, 100 taken
    [C_DATA, 0] + IDX_LAST + [0, 1, 0, 0, 0, 0, 4, 0, 0, 0xFE, 0],     # response = command
    [1, 2], [0x55], [0], [0], [0], [0], [0], [1], [1, 4], [0x66],
    [C_CLOSE, 0] + IDX_LAST + [0, 1], [2, 1],                    # -1 from the library
    [C_UNLOAD, 0] + IDX_LAST,
    [C_UNLOAD, 0] + IDX_LAST,                                    # twice: could not be unloaded
]
write("ctapi", "session", ct_session)

# All 50 slots taken, one more refused, slot 49 freed and taken again, bad indexes.
slots = [[C_INIT, 0, 0] for _ in range(51)]
slots += [[C_UNLOAD, 0] + IDX_49, [C_INIT, 0, 0], [C_INIT, 0, 0x80 + 5]]
slots += [[C_UNLOAD, 0] + IDX_MINUS1, [C_UNLOAD, 0] + IDX_50, [C_CTINIT, 0] + IDX_50 + [0, 0, 0, 0],
          [C_CLOSE, 0, 6, 0, 0, 0], [C_DATA, 0] + IDX_MINUS1 + [0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0]]
write("ctapi", "slots", slots)

# Libraries lacking an entry point (their slot is left free), a missing file, a null path,
# an executable; lenc above the array and negative, a null response, negative maxLenr.
write("ctapi", "variants", [
    [C_INIT, 0, 0x80 + 2], [C_DATA, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0], [C_UNLOAD, 0, 1, 0],
    [C_INIT, 0, 0x80 + 1], [C_INIT, 0, 0x80 + 3], [C_CTINIT, 0, 1, 0, 0, 0, 0, 0],
    [C_INIT, 0, 0x80 + 4], [C_INIT, 0, 0x80 + 5], [C_INIT, 0, 0x80 + 6],
    [C_INIT, 0, 0],
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 4, 0, 0],       # lenc 5 for 4 bytes
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 3, 4, 0, 0],          # lenc -1
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 5, 4, 0, 0],          # lenc 0x10004
    [1, 3], [0x10], [0], [0], [0, 0, 0, 0, 0, 0],
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 0, 0xFF, 0],          # null response
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 0, 8, 0, 3, 1],       # maxLenr INT_MIN
    [1, 3], [0x10], [1], [0xFF, 0xFF], [0, 0, 0, 0, 0, 0],
    [C_DATA, 0] + IDX_LAST + [0, 0, 0, 0, 0, 0, 4, 0, 0, 0xF0, 0x6F, 0x11, 1, 0, 5, 1],
    WRITE_ALL, [0x20], [1], [0xFF, 0xFF], [0, 0, 0, 0, 0, 0],     # lenr 65535: 65000 copied into 69999 bytes
])

write("ctapi", "jni-failures", [
    [C_INIT, 0x80, 0], [C_INIT, 0x91, 0], [C_INIT, 0x82, 0], [C_INIT, 0x80, 0x80 + 5], [C_INIT, 0, 0],
    [C_UNLOAD, 0x80, 5], [C_UNLOAD, 0x81, 5], [C_CTINIT, 0x80, 0, 0, 0, 0, 0],
    [C_DATA, 0x80, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0],
    [C_DATA, 0x81, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0],
    [C_DATA, 0x82, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0], [0] * 10,
    [C_DATA, 0x82, 4, 0, 0, 0, 0, 0, 0, 3, 0, 0, 3, 0, 0],
])

# --- The CT-API terminal library: call numbers as ctpcsc_fuzz.cpp's switch has them (the
# byte modulo 8), then the hostile PC/SC library's answers in the order it reads them.
T_INIT, T_CLOSE, T_LIBRARY, T_DATA = 0, 1, 2, 3
CT, ICC1 = [0], [1]                     # dad selectors
PLAIN = [0, 0, 0]                       # sad 2, no null pointer, lenr 512
GET_STATUS = [0, 0, 0, 0, 0]            # 20 13 00 80
REQUEST = [0, 1, 0, 0, 0]               # 20 12 01 01
RESET = [0, 2, 0, 0, 0]                 # 20 11 01 01
EJECT = [0, 3, 0, 0, 0]                 # 20 15 01 00
MAKER = [0, 0, 0, 0x80 ^ 0x46, 0]       # 20 13 00 46


def raw(hex_bytes):
    b = bytes.fromhex(hex_bytes)
    return [1, len(b)] + list(b)


def request_waiting(seconds):           # 20 12 01 01 03 80 01 tt
    return [0, 1, 0, 0, 2, seconds]


def reader_state(state):                # SCardGetStatusChange: the event state, an ATR, success
    return [[3, state], [0], [0x3B], [0], OK]


PRESENT, EMPTY = reader_state(0x22), reader_state(0x12)
TIMED_OUT = [[3, 0x12], [0], [0], [0], [4, 6]]   # SCARD_E_TIMEOUT from the code table
# SCardEstablishContext (context 6), the list's query (14 bytes) and its filling: the pattern
# from 0x41 has a zero at byte 11, so the list holds two names.
INIT_ANSWERS = [[0, 5], OK, [0], [0], OK, WRITE_ALL, [0x41], LEN_EXACT, OK]
# SCardConnect (card 8, T=1), then SCardStatus: no name, an 11-byte ATR, state, protocol.
STATUS_ANSWERS = [[0], [0], [0], [1, 11], [0x3B], [1, 11], [0, 6], [0, 1], OK]
CONNECT_ANSWERS = [[0, 7], [0, 1], OK]
# SCardTransmit: 2 bytes back, then its scribble over the send buffer.
TRANSMIT_ANSWERS = [[1, 2], [0x90], [1, 2], OK, [0], [0], [0]]
REMOVED = [4, 14]                       # SCARD_W_REMOVED_CARD from the code table

write("ctpcsc", "session", [
    [T_INIT, 0, 0], INIT_ANSWERS,
    [T_DATA, 0], CT, PLAIN, GET_STATUS, PRESENT,
    [T_DATA, 0], ICC1, PLAIN, raw("00A4000C023F00"),            # before REQUEST ICC
    [T_DATA, 0], CT, PLAIN, REQUEST, PRESENT, CONNECT_ANSWERS, STATUS_ANSWERS,
    [T_DATA, 0], CT, PLAIN, REQUEST, STATUS_ANSWERS,             # already active
    [T_DATA, 0], ICC1, PLAIN, raw("00A4000C023F00"), TRANSMIT_ANSWERS,
    [T_DATA, 0], CT, PLAIN, GET_STATUS, STATUS_ANSWERS, PRESENT,
    [T_DATA, 0], CT, PLAIN, RESET, STATUS_ANSWERS, [0, 1], OK, STATUS_ANSWERS,
    [T_DATA, 0], CT, PLAIN, MAKER,
    [T_DATA, 0], CT, PLAIN, EJECT, OK,
    [T_INIT, 1, 1], INIT_ANSWERS,                                # the second reader
    [T_INIT, 0, 0],                                              # ctn in use
    [T_CLOSE, 0], OK,
    [T_CLOSE, 0],                                                # unknown
])

# The card taken out under an exchange, found lost, put back and requested again.
write("ctpcsc", "removed", [
    [T_INIT, 0, 0], INIT_ANSWERS,
    [T_DATA, 0], CT, PLAIN, REQUEST, PRESENT, CONNECT_ANSWERS, STATUS_ANSWERS,
    [T_DATA, 0], ICC1, PLAIN, raw("00B0000004"), [0], [0], [0], REMOVED, [0], [0], [0],
    [0], [0], [0], [0], [0], [0], [0, 0], [0, 0], REMOVED, OK,   # SCardStatus fails; disconnect
    EMPTY,
    [T_DATA, 0], ICC1, PLAIN, raw("00B0000004"),                 # lost: not sent
    [T_DATA, 0], CT, PLAIN, GET_STATUS, EMPTY,
    [T_DATA, 0], CT, PLAIN, REQUEST, PRESENT, CONNECT_ANSWERS, STATUS_ANSWERS,
    [T_DATA, 0], CT, PLAIN, GET_STATUS, STATUS_ANSWERS, [[3, 0x06], [0], [0], [0], OK],  # reader gone
])

# Waits: a REQUEST ICC that polls until the card comes, an EJECT ICC waiting for it to go.
write("ctpcsc", "waits", [
    [T_INIT, 0, 0], INIT_ANSWERS,
    [T_DATA, 0], CT, PLAIN, request_waiting(2), EMPTY, TIMED_OUT, EMPTY, PRESENT, CONNECT_ANSWERS, STATUS_ANSWERS,
    [T_DATA, 0], CT, PLAIN, [0, 3, 0, 0, 2, 1], OK, PRESENT, PRESENT, EMPTY,
])

# lenr too small for the terminal's answers and the card's; lenr selectors index the table
# in ctpcsc_fuzz.cpp (1: 1 byte, 5: 5 bytes, 9: 13 bytes, 10: 14 bytes); a null pointer of
# each kind; short commands, another class and instruction; dad 2.
write("ctpcsc", "lengths", [
    [T_INIT, 0, 0], INIT_ANSWERS,
    [T_DATA, 0], CT, [0, 0, 1], GET_STATUS, PRESENT,
    [T_DATA, 0], CT, [0, 0, 5], GET_STATUS, PRESENT,
    [T_DATA, 0], CT, [0, 0, 10], MAKER,
    [T_DATA, 0], CT, [0, 0, 9], REQUEST, PRESENT, CONNECT_ANSWERS, STATUS_ANSWERS,
    [T_DATA, 0], ICC1, [0, 0, 5], raw("00B0000008"), [0], [0x30], [2, 3], OK, [0], [0], [0],
    [T_DATA, 0], ICC1, [0, 0, 5], raw("00B0000008"), [0], [0x30], [0], [4, 4], [0], [0], [0],
    [T_DATA, 0], ICC1, [0, 0, 1], raw("00B0000008"),
    [[T_DATA, 0, 0, 0, 0xE0 | (1 << k), 0] + GET_STATUS for k in range(5)],
    [T_DATA, 0], CT, PLAIN, raw(""), [T_DATA, 0], CT, PLAIN, raw("8013"), [T_DATA, 0], CT, PLAIN, raw("00130080"),
    [T_DATA, 0], CT, PLAIN, raw("20140000"), [T_DATA, 0, 10, 0, 0, 0], GET_STATUS,     # dad 2
])

# Libraries lacking an entry point, none at all, then the full one again.
write("ctpcsc", "libraries", [
    [T_LIBRARY, 7], [T_INIT, 0, 0], [T_LIBRARY, 11], [T_INIT, 0, 0],
    [T_LIBRARY, 0], [T_INIT, 0, 0], INIT_ANSWERS, [T_LIBRARY, 7], [T_INIT, 1, 0], INIT_ANSWERS,
    [T_INIT, 2, 0], [0, 5], [4, 10],                              # no service
    [T_INIT, 3, 0], [0, 5], OK, [0], [0], [4, 11],                 # no readers
])

if len(sys.argv) > 1:
    print("usage: seeds.py", file=sys.stderr)
    sys.exit(2)
