// Everything in which the terminal library's builds differ: the PC/SC declarations and the
// names of the entry points that take or give reader names, the reader-state structure, the
// PC/SC library looked for by default, how the environment is read, the lock, and how the
// three CT-API entry points are exported. The terminal code reads the same on every platform.
#pragma once

#include <cstddef>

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

constexpr const char* kDefaultPcscLibrary = "winscard.dll";

// The one lock of the library: the system's own, initialised statically, so that nothing of
// the C++ runtime is needed.
class Lock {
 public:
  void acquire() { AcquireSRWLockExclusive(&lock_); }
  void release() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// GetEnvironmentVariableA, not getenv: the C runtime's copy of the environment misses what
// the process set after it started. Empty or longer than the buffer counts as unset.
inline bool environment(const char* name, char* value, std::size_t size) {
  const DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(size));
  return length > 0 && length < size;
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

// The run-time name Debian's libpcsclite1 installs: no development package needed.
constexpr const char* kDefaultPcscLibrary = "libpcsclite.so.1";

// The one lock of the library: the system's own, initialised statically, so that nothing of
// the C++ runtime is needed.
class Lock {
 public:
  void acquire() { pthread_mutex_lock(&mutex_); }
  void release() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Empty or longer than the buffer counts as unset.
inline bool environment(const char* name, char* value, std::size_t size) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  std::size_t length = 0;
  while (found[length] != '\0') ++length;
  if (length == 0 || length >= size) return false;
  for (std::size_t i = 0; i <= length; ++i) value[i] = found[i];
  return true;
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
