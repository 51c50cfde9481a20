// The contract between a fuzz target and the hostile libraries it loads through the bridges.
//
// A hostile library takes every answer from the fuzz target's input (fuzz_answer), so a
// return code, a reported length or a handle is whatever the fuzzer chose. It lies about
// lengths but never writes past a buffer it was given: the bridge cannot defend against a
// library that corrupts memory, only against one that reports nonsense.
//
// After each call it tells the target what it received and what it wrote (fuzz_record), so
// that the target can check what the bridge made of it. Both functions live in the fuzz
// executable, which exports them to the libraries it loads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostile {

// The entry points that report to the target.
enum Fn : int {
  EstablishContext,
  ReleaseContext,
  ListReadersQuery,  // SCardListReaders without a buffer: the length query
  ListReadersFill,   // SCardListReaders with a buffer
  Connect,
  Reconnect,
  Disconnect,
  BeginTransaction,
  EndTransaction,
  Transmit,
  Control,
  Status,
  CtInit,
  CtClose,
  CtData,
  GetStatusChange,
  Cancel,
  GetAttrib,
};

// One call as the library saw it. Pointers stay valid only during fuzz_record.
struct Call {
  int fn = 0;
  std::int64_t rv = 0;                 // the value returned, as a signed number
  std::uint64_t in[5] = {};            // values and buffer lengths received, per Fn below
  const void* inPointer[2] = {};       // pointers received (Transmit: send and receive PCI)
  std::uint64_t out[3] = {};           // values and lengths reported back, per Fn below
  const unsigned char* got = nullptr;  // bytes received (send buffer, command, reader name)
  std::size_t gotLength = 0;
  const unsigned char* wrote = nullptr;  // bytes written at the start of the buffer that goes
  std::size_t wroteLength = 0;           // back to Java (receive, ATR, reader list, response)
  const unsigned char* wroteInto = nullptr;  // bytes written at the start of the command or
  std::size_t wroteIntoLength = 0;           // send buffer
};

// in[] and out[] by Fn:
//   EstablishContext  in: scope                          out: context
//   ReleaseContext    in: context
//   ListReadersQuery  in: context                        out: length
//   ListReadersFill   in: context, length given          out: length
//   Connect           in: context, share, protocols      out: card, active protocol
//   Reconnect         in: card, share, protocols, init   out: active protocol
//   Disconnect        in: card, disposition
//   BeginTransaction  in: card
//   EndTransaction    in: card, disposition
//   Transmit          in: card, send length, receive length given       out: received length
//   Control           in: card, code, send length, receive length given out: bytes returned
//   Status            in: card, name length given, ATR length given
//                     out: ATR length, state, protocol
//   CtInit            in: ctn, pn
//   CtClose           in: ctn
//   CtData            in: ctn, dad, sad, lenc, lenr given             out: lenr
//   GetStatusChange   in: context, timeout, readers, current state of the first
//                     (got: its reader name)                          out: event state, ATR
//                     length of the first (wrote: its ATR bytes)
//   Cancel            in: context
//   GetAttrib         in: card, attribute, length given (0: no buffer) out: length

}  // namespace hostile

extern "C" {
// The next `bytes` (1 to 8) bytes of the fuzz input as a little-endian number; 0 once the
// input is used up, so that a short input means "success, exact lengths".
std::uint64_t fuzz_answer(unsigned bytes);
void fuzz_record(const hostile::Call* call);
}
