// Everything in which the CT-API bridge's builds differ: the calling convention of the three
// CT-API entry points. Windows x86 calls them with stdcall (the callee pops its arguments);
// Windows x86-64 has one convention, on which WINAPI has no effect; Linux uses the platform's
// C convention. The native methods read the same on every platform.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define CTAPI_CALL WINAPI
#else
#define CTAPI_CALL
#endif

namespace ctapi_platform {

// The CT-API types: unsigned 8- and 16-bit values, and a signed 8-bit result.
using IU8 = std::uint8_t;
using IU16 = std::uint16_t;
using IS8 = std::int8_t;

using CtInitFn = IS8(CTAPI_CALL*)(IU16 ctn, IU16 pn);
using CtCloseFn = IS8(CTAPI_CALL*)(IU16 ctn);
using CtDataFn = IS8(CTAPI_CALL*)(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr,
                                  IU8* response);

static_assert(sizeof(CtInitFn) == sizeof(void*) && sizeof(CtDataFn) == sizeof(void*) &&
                  sizeof(CtCloseFn) == sizeof(void*),
              "entry points are pointer-wide");

}  // namespace ctapi_platform
