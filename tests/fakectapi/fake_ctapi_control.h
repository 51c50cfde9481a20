// Control interface of the fake CT-API library. Tests script its answers and read back what it
// was called with, by key:
//
//   scripted answers   rv.CT_init, rv.CT_data, rv.CT_close (the low 8 bits are returned, as a
//                      signed 8-bit result),
//                      out.lenr (written into *lenr on every CT_data, success or failure;
//                      -1: the length of out.response),
//                      out.dad, out.sad (written into *dad and *sad; -1: left alone)
//                      bytes: out.response (written at the start of the response buffer, at
//                      most *lenr-on-entry bytes, on success and failure alike),
//                      out.command (written over the start of the command buffer, at most
//                      lenc bytes, on success and failure alike),
//                      out.dataQueue (answers for the next CT_data calls, one frame each: a
//                      4-byte big-endian result, whose low 8 bits are returned, a 2-byte
//                      big-endian length, the response bytes; a call takes the first frame,
//                      writes at most *lenr bytes of it, sets *lenr to its length and swaps
//                      *dad and *sad; the keys above answer once the queue is empty)
//   mode.ctnInUse      1: terminal numbers are kept as a real library keeps them: CT_init of
//                      an open ctn, CT_data and CT_close of one that is not open answer
//                      ERR_INVALID (-1)
//   hangs              hang.CT_data, hang.CT_close (1: calls of that function block, after
//                      they are counted, until the key is set back to 0), calls.hanging (the
//                      calls blocked now)
//   recorded calls     calls.CT_init, calls.CT_data, calls.CT_close, calls.total,
//                      in.ctn, in.pn, in.dad, in.sad (*dad and *sad on entry), in.lenc,
//                      in.lenrIn (*lenr on entry)
//                      bytes: in.command (the lenc command bytes on entry), log (one function
//                      name per line), variant, in.dataLog (every CT_data: a 2-byte big-endian
//                      length, then ctn as 2 bytes big-endian, *dad on entry and the lenc
//                      command bytes), in.initLog (every CT_init: a 2-byte length, then ctn and
//                      pn as 2 bytes big-endian each)
//
// Integer keys are -1 until a call records them.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#define FAKE_CTAPI_EXPORT __declspec(dllexport)
#else
#define FAKE_CTAPI_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0, or -1 for an unknown key.
FAKE_CTAPI_EXPORT int fake_ctapi_set(const char* key, int64_t value);
// Returns the value; INT64_MIN for an unknown key.
FAKE_CTAPI_EXPORT int64_t fake_ctapi_get(const char* key);
FAKE_CTAPI_EXPORT int fake_ctapi_set_bytes(const char* key, const uint8_t* data, int32_t length);
// Copies up to capacity bytes and returns the whole length; -1 for an unknown key.
FAKE_CTAPI_EXPORT int32_t fake_ctapi_get_bytes(const char* key, uint8_t* out, int32_t capacity);
// Back to the defaults: every call returns 0, nothing recorded.
FAKE_CTAPI_EXPORT void fake_ctapi_reset(void);

#ifdef __cplusplus
}
#endif
