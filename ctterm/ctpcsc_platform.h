// Everything in which the terminal library's builds differ: the PC/SC declarations and the
// names of the entry points that take or give reader names, the reader-state structure, the
// system's PC/SC library and how it is loaded, how the environment is read, the lock, and how
// the three CT-API entry points are exported. The terminal code reads the same on every
// platform.
#pragma once

#include <cstddef>

#include "dynlib.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winscard.h>
#else
#include <pthread.h>
#include <winscard.h>  // pcsc-lite's, from its PCSC include directory

#include <cstdlib>
#endif

// The CT-API entry points are exported by name alone: a .def file names them on Windows
// (undecorated, although x86 calls them with stdcall), a version script on Linux.
#if defined(_WIN32)
#define CTPCSC_EXPORT
#else
#define CTPCSC_EXPORT __attribute__((visibility("default")))
#endif

namespace ctpcsc_platform {

// What reading an environment variable found. An empty value counts as unset; tooLong: the
// value does not fit the caller's buffer.
enum class Variable { unset, set, tooLong };

#if defined(_WIN32)
// WinSCard: the ANSI (8-bit) forms of the functions that take or give reader names.
using ListReadersFn = decltype(&SCardListReadersA);
using ConnectFn = decltype(&SCardConnectA);
using StatusFn = decltype(&SCardStatusA);
using GetStatusChangeFn = decltype(&SCardGetStatusChangeA);
using ReaderState = SCARD_READERSTATEA;
constexpr const char* kListReadersSymbol = "SCardListReadersA";
constexpr const char* kConnectSymbol = "SCardConnectA";
constexpr const char* kStatusSymbol = "SCardStatusA";
constexpr const char* kGetStatusChangeSymbol = "SCardGetStatusChangeA";

// The system's own, from the system directory: a winscard.dll in the program's directory
// (searched first by a plain LoadLibrary) is not the system's.
inline dynlib::Handle loadSystemPcsc() {
  return LoadLibraryExW(L"winscard.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The one lock of the library: the system's own, initialised statically, so that nothing of
// the C++ runtime is needed.
class Lock {
 public:
  void acquire() { AcquireSRWLockExclusive(&lock_); }
  void release() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// Whether the process runs with raised privileges: an elevated token (an administrator's
// after consent, the built-in Administrator, SYSTEM). Such a process gets its environment
// from the user's own settings, which the user's programs without those privileges can
// change. advapi32 comes from the system directory for the two calls, so that the library
// imports nothing beyond KERNEL32 and msvcrt. A token that cannot be read counts as elevated.
inline bool elevated() {
  const HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (advapi == nullptr) return true;
  const auto openToken = reinterpret_cast<decltype(&OpenProcessToken)>(dynlib::symbol(advapi, "OpenProcessToken"));
  const auto tokenInformation =
      reinterpret_cast<decltype(&GetTokenInformation)>(dynlib::symbol(advapi, "GetTokenInformation"));
  bool raised = true;
  HANDLE token = nullptr;
  if (openToken != nullptr && tokenInformation != nullptr && openToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    raised = !tokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
             elevation.TokenIsElevated != 0;
    CloseHandle(token);
  }
  FreeLibrary(advapi);
  return raised;
}

// GetEnvironmentVariableA, not getenv: the C runtime's copy of the environment misses what
// the process set after it started. In an elevated process every variable counts as unset:
// whoever could write it need not have the process's privileges.
inline Variable environment(const char* name, char* value, std::size_t size) {
  if (elevated()) return Variable::unset;
  const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(size));
  if (length == 0) return Variable::unset;
  return length < size ? Variable::set : Variable::tooLong;  // too small: the size it needs
}
#else
// pcsc-lite: plain names.
using ListReadersFn = decltype(&SCardListReaders);
using ConnectFn = decltype(&SCardConnect);
using StatusFn = decltype(&SCardStatus);
using GetStatusChangeFn = decltype(&SCardGetStatusChange);
using ReaderState = SCARD_READERSTATE;
constexpr const char* kListReadersSymbol = "SCardListReaders";
constexpr const char* kConnectSymbol = "SCardConnect";
constexpr const char* kStatusSymbol = "SCardStatus";
constexpr const char* kGetStatusChangeSymbol = "SCardGetStatusChange";

// The run-time name Debian's libpcsclite1 installs (no development package needed), found
// as the system's loader finds libraries.
inline dynlib::Handle loadSystemPcsc() { return dynlib::load("libpcsclite.so.1"); }

// The one lock of the library: the system's own, initialised statically, so that nothing of
// the C++ runtime is needed.
class Lock {
 public:
  void acquire() { pthread_mutex_lock(&mutex_); }
  void release() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// secure_getenv: in a setuid, setgid or file-capability program every variable counts as
// unset, since the caller who set it need not have the program's privileges.
inline Variable environment(const char* name, char* value, std::size_t size) {
  const char* found = secure_getenv(name);
  if (found == nullptr || found[0] == '\0') return Variable::unset;
  std::size_t length = 0;
  while (found[length] != '\0') ++length;
  if (length >= size) return Variable::tooLong;
  for (std::size_t i = 0; i <= length; ++i) value[i] = found[i];
  return Variable::set;
}
#endif

// Holds the lock for its scope.
class Locked {
 public:
  explicit Locked(Lock& lock) : lock_(lock) { lock_.acquire(); }
  ~Locked() { lock_.release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Lock& lock_;
};

using EstablishContextFn = decltype(&SCardEstablishContext);
using ReleaseContextFn = decltype(&SCardReleaseContext);
using ReconnectFn = decltype(&SCardReconnect);
using DisconnectFn = decltype(&SCardDisconnect);
using TransmitFn = decltype(&SCardTransmit);

static_assert(sizeof(DWORD) >= 4, "PC/SC values hold 32 bits");

}  // namespace ctpcsc_platform
