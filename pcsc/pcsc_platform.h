// Everything in which the PC/SC bridge's builds differ: the PC/SC declarations, the names of
// the entry points that take or give reader names, the constants the bridge passes, and how
// handles and 32-bit values cross between jlong and the PC/SC types. The native methods read
// the same on every platform.
#pragma once

#include <jni.h>

#include <cstdint>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winscard.h>
#else
#include <winscard.h>  // pcsc-lite's, from its PCSC include directory
#endif

namespace pcsc_platform {

#if defined(_WIN32)
// WinSCard: the ANSI (8-bit) forms of the functions that take or give reader names.
using ListReadersFn = decltype(&SCardListReadersA);
using ConnectFn = decltype(&SCardConnectA);
using StatusFn = decltype(&SCardStatusA);
constexpr const char* kListReadersSymbol = "SCardListReadersA";
constexpr const char* kConnectSymbol = "SCardConnectA";
constexpr const char* kStatusSymbol = "SCardStatusA";

// Only WinSCard's SCardGetAttrib is bound and exported.
#define PCSC_HAS_GET_ATTRIB 1

constexpr DWORD kScope = 0;                 // SCARD_SCOPE_USER
constexpr jlong kRawProtocol = 0x10000;     // SCARD_PROTOCOL_RAW
constexpr DWORD kAtrBufferSize = 32;

// Handles are pointer-wide and unsigned: a jlong passes its low 32 bits on x86, and a
// handle comes back zero-extended there; on x86-64 both directions keep the whole value.
static_assert(sizeof(SCARDHANDLE) == sizeof(void*), "handles are pointer-wide");
inline SCARDHANDLE toHandle(jlong value) { return static_cast<SCARDHANDLE>(static_cast<ULONG_PTR>(value)); }
inline jlong fromHandle(SCARDHANDLE handle) { return static_cast<jlong>(static_cast<ULONG_PTR>(handle)); }
#else
// pcsc-lite: plain names.
using ListReadersFn = decltype(&SCardListReaders);
using ConnectFn = decltype(&SCardConnect);
using StatusFn = decltype(&SCardStatus);
constexpr const char* kListReadersSymbol = "SCardListReaders";
constexpr const char* kConnectSymbol = "SCardConnect";
constexpr const char* kStatusSymbol = "SCardStatus";

#define PCSC_HAS_GET_ATTRIB 0

constexpr DWORD kScope = 2;                 // SCARD_SCOPE_SYSTEM
constexpr jlong kRawProtocol = 4;           // SCARD_PROTOCOL_RAW
constexpr DWORD kAtrBufferSize = 33;        // MAX_ATR_SIZE

// Handles are pcsc-lite's signed LONG: on i386 a jlong passes its low 32 bits and a handle
// comes back sign-extended; on x86-64 both directions keep the whole 64-bit value.
static_assert(sizeof(SCARDHANDLE) == sizeof(long), "pcsc-lite handles are longs");
inline SCARDHANDLE toHandle(jlong value) { return static_cast<SCARDHANDLE>(value); }
inline jlong fromHandle(SCARDHANDLE handle) { return static_cast<jlong>(handle); }
#endif

static_assert(sizeof(jlong) == 8 && sizeof(jint) == 4, "JNI widths");
static_assert(sizeof(DWORD) >= 4, "PC/SC values hold 32 bits");

constexpr jlong kT0Protocol = 1;            // SCARD_PROTOCOL_T0
constexpr jlong kT1Protocol = 2;            // SCARD_PROTOCOL_T1

// Every 32-bit PC/SC value from Java passes its low 32 bits.
inline DWORD lowDword(jlong value) { return static_cast<DWORD>(static_cast<uint32_t>(value)); }

// Every 32-bit PC/SC value for Java is zero-extended.
inline jlong outValue(DWORD value) { return static_cast<jlong>(static_cast<uint32_t>(value)); }

// A PC/SC return code reaches Java as its 32 bits read as an int.
inline jint returnCode(LONG rv) { return static_cast<jint>(static_cast<uint32_t>(rv)); }

}  // namespace pcsc_platform
