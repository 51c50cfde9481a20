// Everything in which the PC/SC bridge's builds differ: the PC/SC declarations, the names of
// the entry points that take or give reader names, the constants the bridge passes, and how
// handles and 32-bit values cross between jlong and the PC/SC types. The native methods read
// the same on every platform. The Pcsc natives and the PcscCalls natives each have a block of
// their own where they differ.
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
#include <dlfcn.h>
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

// --- The PcscCalls natives: reader names in UTF-16 both ways.
#if defined(_WIN32)
// WinSCard's UTF-16 (W) forms; a name crosses unconverted.
using NameChar = WCHAR;
using CallsListReadersFn = decltype(&SCardListReadersW);
using CallsConnectFn = decltype(&SCardConnectW);
using CallsStatusFn = decltype(&SCardStatusW);
using CallsGetStatusChangeFn = decltype(&SCardGetStatusChangeW);
using ReaderState = SCARD_READERSTATEW;
constexpr const char* kCallsListReadersSymbol = "SCardListReadersW";
constexpr const char* kCallsConnectSymbol = "SCardConnectW";
constexpr const char* kCallsStatusSymbol = "SCardStatusW";
constexpr const char* kCallsGetStatusChangeSymbol = "SCardGetStatusChangeW";
#define PCSC_NAMES_ARE_UTF16 1
constexpr DWORD kCallsAtrBufferSize = 36;   // SCARD_READERSTATEW's rgbAtr
static_assert(sizeof(WCHAR) == sizeof(jchar), "a WCHAR is one UTF-16 unit");

// The library's path in UTF-16. A bare name (no drive or directory) is taken from the system
// directory only, never from the application's directory or the current one, so that
// winscard.dll is the system's own; a full path lets the library find its dependencies in its
// own directory.
inline HMODULE loadLibrary(const WCHAR* path) {
  bool bare = true;
  for (const WCHAR* p = path; *p != 0; ++p) bare = bare && *p != L'\\' && *p != L'/' && *p != L':';
  const bool absolute = (path[0] != 0 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
                        (path[0] == L'\\' && path[1] == L'\\');
  DWORD flags = 0;
  if (bare) flags = LOAD_LIBRARY_SEARCH_SYSTEM32;
  if (absolute) flags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
  return LoadLibraryExW(path, nullptr, flags);
}
inline void* librarySymbol(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
inline void unloadLibrary(HMODULE module) { FreeLibrary(module); }
using LibraryHandle = HMODULE;
#else
// pcsc-lite's names are UTF-8, which the bridge decodes and encodes itself.
using NameChar = char;
using CallsListReadersFn = decltype(&SCardListReaders);
using CallsConnectFn = decltype(&SCardConnect);
using CallsStatusFn = decltype(&SCardStatus);
using CallsGetStatusChangeFn = decltype(&SCardGetStatusChange);
using ReaderState = SCARD_READERSTATE;
constexpr const char* kCallsListReadersSymbol = "SCardListReaders";
constexpr const char* kCallsConnectSymbol = "SCardConnect";
constexpr const char* kCallsStatusSymbol = "SCardStatus";
constexpr const char* kCallsGetStatusChangeSymbol = "SCardGetStatusChange";
#define PCSC_NAMES_ARE_UTF16 0
constexpr DWORD kCallsAtrBufferSize = MAX_ATR_SIZE;  // 33: SCARD_READERSTATE's rgbAtr

// The library's path in UTF-8; dlerror() says why a load failed.
inline void* loadLibrary(const char* path) { return dlopen(path, RTLD_LAZY | RTLD_LOCAL); }
inline void* librarySymbol(void* module, const char* name) { return dlsym(module, name); }
inline void unloadLibrary(void* module) { dlclose(module); }
using LibraryHandle = void*;
#endif
static_assert(sizeof(ReaderState::rgbAtr) == kCallsAtrBufferSize, "the reader state's ATR array");

// A 32-bit PC/SC value that Java holds in an int, and back: all 32 bits either way.
inline DWORD fromJint(jint value) { return static_cast<DWORD>(static_cast<uint32_t>(value)); }
inline jint toJint(DWORD value) { return static_cast<jint>(static_cast<uint32_t>(value)); }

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
