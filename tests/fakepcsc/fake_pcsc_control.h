// Control interface of the fake PC/SC library. Tests script its answers and read back what it
// was called with, by key:
//
//   scripted answers   rv.<Function> (rv.SCardListReaders.query / .fill for the two calls),
//                      out.context, out.card, out.activeProtocol, out.state, out.protocol,
//                      out.recvLen, out.controlLen, out.atrLen, out.attrLen,
//                      out.readers.queryLen, out.readers.fillLen   (-1: the length of the bytes;
//                      any other value is reported as it is, more than the buffer offered
//                      included, while no more than the buffer is written)
//                      bytes: out.recv, out.control, out.atr, out.attr, out.readers,
//                      out.sendOverwrite (written over the caller's send buffer, on
//                      success and failure alike),
//                      mode.echo (1: transmit answers its command followed by the 8 bytes of
//                      the card handle, little-endian; establish hands out distinct contexts)
//                      out.recvQueue: answers for the next transmits, one frame each (a 4-byte
//                      big-endian return code, a 2-byte big-endian length, the bytes); a
//                      transmit takes the first, and answers from out.recv once it is empty
//                      out.connectRv: "reader=hex code" lines; connecting to a reader named
//                      there returns its code instead of rv.SCardConnect
//                      mode.transmitDelayMs: every transmit lasts at least this long
//                      hang.connectReader: a reader name; SCardConnect to that reader
//                      blocks (counted in in.connectsHanging) until the key names another
//                      reader or none, as pcsc-lite holds up a connect while another
//                      application holds a transaction on the reader
//   reader states      SCardGetStatusChange answers as a daemon does for the readers of
//                      out.readers (names in UTF-8): a reader's event state is its line in
//                      out.readerStates ("reader=hex state" lines, all 32 bits: the upper 16
//                      are its event counter), else out.readerState (default 0x22, a card
//                      present); SCARD_STATE_CHANGED is added where it differs from the
//                      current state the caller passed (or that is SCARD_STATE_UNAWARE). A
//                      reader not in out.readers is SCARD_STATE_UNKNOWN | IGNORE; the
//                      plug-and-play name \\?PnP?\Notification has the reader count in its upper
//                      16 bits and changes when the caller's count differs. A present reader
//                      gets out.atr (cbAtr: out.atrLen, -1 for its length within the array).
//                      When nothing differs the call returns SCARD_E_TIMEOUT at once for
//                      timeout 0; else it waits, looking again every 2 ms, until the script
//                      makes a reader differ, SCardCancel is called for its context
//                      (SCARD_E_CANCELLED) or the timeout is over (INFINITE: never).
//                      rv.SCardGetStatusChange other than 0 is returned at once.
//                      out.readerStateQueue: answers for the next calls, one frame each (a
//                      4-byte big-endian return code, a 2-byte big-endian length, the 4-byte
//                      big-endian event state of the first reader); a call takes the first and
//                      answers at once, and answers as above once it is empty
//   recorded calls     calls.<Function>, calls.total,
//                      in.scope, in.reserved1, in.reserved2, in.context, in.card,
//                      in.shareMode, in.preferredProtocols, in.initialization, in.disposition,
//                      in.controlCode, in.attrId, in.sendPci (0 null, 1 T0, 2 T1, 3 raw,
//                      -1 another address), in.sendPciAddr (the address itself, 0 null),
//                      in.sendPciProtocol, in.sendPciLength (the send structure's fields),
//                      in.recvPci (0 null, 1 not), in.sendLen,
//                      in.recvLenIn, in.controlRecvLen, in.readerNameLenIn, in.atrLenIn,
//                      in.attrLenIn, in.attrBuf (0: asked for the length only),
//                      in.readers.groups, in.readers.queryBuf,
//                      in.readers.fillLenIn, in.transmitOverlapMax (the most transmits seen
//                      running at once), in.timeout, in.currentState, in.readerCount
//                      (SCardGetStatusChange's first reader state), in.stateSize (the size of
//                      the reader-state structure the library takes), in.waiting (the calls of
//                      SCardGetStatusChange waiting now)
//                      bytes: in.reader (in UTF-8, from the W functions too), in.readerUnits
//                      (the W functions' reader name as its UTF-16 units, little-endian), in.send,
//                      log (one function name per line), variant,
//                      in.sendLog (every transmitted command: a 2-byte big-endian length and
//                      the bytes), in.stateReader (SCardGetStatusChange's first reader name),
//                      in.stateReaders (all its reader names, each followed by a newline),
//                      in.currentStates (each reader's current state, 4 bytes big-endian)
//   own structures     pci.T0, pci.T1, pci.Raw: this library's g_rgSCard*Pci addresses (0 where
//                      the variant lacks the symbol), to compare with in.sendPciAddr
//
// On Windows the library has the ANSI and the UTF-16 (W) form of every function that takes
// or gives reader names; the W forms list out.readers as UTF-16 and record names as UTF-8.
// Values are whole int64s; 32-bit PC/SC values are recorded as the library received them.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define FAKE_PCSC_EXPORT __declspec(dllexport)
#else
#define FAKE_PCSC_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0, or -1 for an unknown key.
FAKE_PCSC_EXPORT int fake_pcsc_set(const char* key, int64_t value);
// Returns the value; INT64_MIN for an unknown key.
FAKE_PCSC_EXPORT int64_t fake_pcsc_get(const char* key);
FAKE_PCSC_EXPORT int fake_pcsc_set_bytes(const char* key, const uint8_t* data, int32_t length);
// Copies up to capacity bytes and returns the whole length; -1 for an unknown key.
FAKE_PCSC_EXPORT int32_t fake_pcsc_get_bytes(const char* key, uint8_t* out, int32_t capacity);
// Back to the defaults: every call succeeds, nothing recorded.
FAKE_PCSC_EXPORT void fake_pcsc_reset(void);

#ifdef __cplusplus
}
#endif
