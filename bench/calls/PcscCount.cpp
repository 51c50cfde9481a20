// A PC/SC library that counts: every pcsc-lite entry point, forwarded to the real library, with
// one line written per call entered and per call returned, so that a client's calls to the
// daemon can be counted over any stretch of time while it runs.
//
// Loaded where a client takes its PC/SC library: by path (the provider's library property), or
// as libpcsclite.so.1 in a directory on LD_LIBRARY_PATH (the JDK's natives are linked against
// that name). The environment says the rest:
//
//   TALVORIC_PCSCCOUNT_LIBRARY  the real library, by absolute path (required: by its plain name
//                               the loader would hand back this library itself)
//   TALVORIC_PCSCCOUNT_LOG      the log file (optional; without it the calls are only forwarded)
//
// Log lines, each written with one write() on a file opened for appending, so lines of threads
// calling at once never mix:
//
//   <CLOCK_MONOTONIC ns> > <function>
//   <CLOCK_MONOTONIC ns> < <function> <result, hex>
//
// The real library is opened with RTLD_LOCAL: its own symbols never take the place of these in
// the client, and its internal calls never come back here.

#define PCSC_API __attribute__((visibility("default")))
#include <winscard.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr size_t kLineSize = 128;
constexpr LONG kNotForwarded = SCARD_F_INTERNAL_ERROR;

struct Real {
  decltype(&::SCardEstablishContext) SCardEstablishContext;
  decltype(&::SCardReleaseContext) SCardReleaseContext;
  decltype(&::SCardIsValidContext) SCardIsValidContext;
  decltype(&::SCardConnect) SCardConnect;
  decltype(&::SCardReconnect) SCardReconnect;
  decltype(&::SCardDisconnect) SCardDisconnect;
  decltype(&::SCardBeginTransaction) SCardBeginTransaction;
  decltype(&::SCardEndTransaction) SCardEndTransaction;
  decltype(&::SCardStatus) SCardStatus;
  decltype(&::SCardGetStatusChange) SCardGetStatusChange;
  decltype(&::SCardControl) SCardControl;
  decltype(&::SCardTransmit) SCardTransmit;
  decltype(&::SCardListReaderGroups) SCardListReaderGroups;
  decltype(&::SCardListReaders) SCardListReaders;
  decltype(&::SCardFreeMemory) SCardFreeMemory;
  decltype(&::SCardCancel) SCardCancel;
  decltype(&::SCardGetAttrib) SCardGetAttrib;
  decltype(&::SCardSetAttrib) SCardSetAttrib;
  decltype(&::pcsc_stringify_error) pcsc_stringify_error;
};

Real real{};
int logFd = -1;

template <typename F>
void bind(void* library, F*& slot, const char* name) {
  slot = reinterpret_cast<F*>(dlsym(library, name));
  if (slot == nullptr) std::fprintf(stderr, "pcsccount: the real library has no %s\n", name);
}

__attribute__((constructor)) void openReal() {
  const char* path = std::getenv("TALVORIC_PCSCCOUNT_LIBRARY");
  if (path == nullptr || path[0] != '/') {
    std::fprintf(stderr, "pcsccount: TALVORIC_PCSCCOUNT_LIBRARY must name the real PC/SC library by absolute path\n");
    return;
  }
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "pcsccount: %s\n", dlerror());
    return;
  }
  bind(library, real.SCardEstablishContext, "SCardEstablishContext");
  bind(library, real.SCardReleaseContext, "SCardReleaseContext");
  bind(library, real.SCardIsValidContext, "SCardIsValidContext");
  bind(library, real.SCardConnect, "SCardConnect");
  bind(library, real.SCardReconnect, "SCardReconnect");
  bind(library, real.SCardDisconnect, "SCardDisconnect");
  bind(library, real.SCardBeginTransaction, "SCardBeginTransaction");
  bind(library, real.SCardEndTransaction, "SCardEndTransaction");
  bind(library, real.SCardStatus, "SCardStatus");
  bind(library, real.SCardGetStatusChange, "SCardGetStatusChange");
  bind(library, real.SCardControl, "SCardControl");
  bind(library, real.SCardTransmit, "SCardTransmit");
  bind(library, real.SCardListReaderGroups, "SCardListReaderGroups");
  bind(library, real.SCardListReaders, "SCardListReaders");
  bind(library, real.SCardFreeMemory, "SCardFreeMemory");
  bind(library, real.SCardCancel, "SCardCancel");
  bind(library, real.SCardGetAttrib, "SCardGetAttrib");
  bind(library, real.SCardSetAttrib, "SCardSetAttrib");
  bind(library, real.pcsc_stringify_error, "pcsc_stringify_error");

  const char* log = std::getenv("TALVORIC_PCSCCOUNT_LOG");
  if (log == nullptr) return;
  // Never through a link someone else put in the way; readable by its owner only.
  logFd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) std::fprintf(stderr, "pcsccount: cannot open %s (errno %d)\n", log, errno);
}

uint64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void writeLine(const char* line, int length) {
  if (length <= 0) return;
  const size_t size = static_cast<size_t>(length) < kLineSize ? static_cast<size_t>(length) : kLineSize - 1;
  // One write per line; a short write on a regular file opened for appending means a full disk,
  // and the count is then wrong either way.
  if (::write(logFd, line, size) < 0) return;
}

// Logs the entry when made and the return when done(), for one call.
class Call {
 public:
  explicit Call(const char* function) : function_(function) {
    if (logFd < 0) return;
    char line[kLineSize];
    writeLine(line, std::snprintf(line, sizeof line, "%" PRIu64 " > %s\n", nowNanos(), function_));
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  LONG done(LONG rv) {
    if (logFd >= 0) {
      char line[kLineSize];
      writeLine(line, std::snprintf(line, sizeof line, "%" PRIu64 " < %s 0x%08lX\n", nowNanos(), function_,
                                    static_cast<unsigned long>(rv)));
    }
    return rv;
  }

 private:
  const char* function_;
};

}  // namespace

extern "C" {

const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2, LPSCARDCONTEXT phContext) {
  Call call("SCardEstablishContext");
  if (real.SCardEstablishContext == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardEstablishContext(dwScope, pvReserved1, pvReserved2, phContext));
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  Call call("SCardReleaseContext");
  if (real.SCardReleaseContext == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardReleaseContext(hContext));
}

LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  Call call("SCardIsValidContext");
  if (real.SCardIsValidContext == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardIsValidContext(hContext));
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  Call call("SCardConnect");
  if (real.SCardConnect == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardConnect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol));
}

LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  Call call("SCardReconnect");
  if (real.SCardReconnect == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardReconnect(hCard, dwShareMode, dwPreferredProtocols, dwInitialization, pdwActiveProtocol));
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  Call call("SCardDisconnect");
  if (real.SCardDisconnect == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardDisconnect(hCard, dwDisposition));
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  Call call("SCardBeginTransaction");
  if (real.SCardBeginTransaction == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardBeginTransaction(hCard));
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  Call call("SCardEndTransaction");
  if (real.SCardEndTransaction == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardEndTransaction(hCard, dwDisposition));
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR mszReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  Call call("SCardStatus");
  if (real.SCardStatus == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardStatus(hCard, mszReaderName, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen));
}

// Built with PCSCCOUNT_WITHOUT_WAIT, the library lacks the two calls a client may take as optional
// (the state change and its cancel), as an older or smaller PC/SC library does.
#ifndef PCSCCOUNT_WITHOUT_WAIT
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
  Call call("SCardGetStatusChange");
  if (real.SCardGetStatusChange == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardGetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders));
}
#endif

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  Call call("SCardControl");
  if (real.SCardControl == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardControl(hCard, dwControlCode, pbSendBuffer, cbSendLength, pbRecvBuffer, cbRecvLength,
                                     lpBytesReturned));
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  Call call("SCardTransmit");
  if (real.SCardTransmit == nullptr) return call.done(kNotForwarded);
  return call.done(
      real.SCardTransmit(hCard, pioSendPci, pbSendBuffer, cbSendLength, pioRecvPci, pbRecvBuffer, pcbRecvLength));
}

LONG SCardListReaderGroups(SCARDCONTEXT hContext, LPSTR mszGroups, LPDWORD pcchGroups) {
  Call call("SCardListReaderGroups");
  if (real.SCardListReaderGroups == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardListReaderGroups(hContext, mszGroups, pcchGroups));
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders) {
  Call call("SCardListReaders");
  if (real.SCardListReaders == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardListReaders(hContext, mszGroups, mszReaders, pcchReaders));
}

LONG SCardFreeMemory(SCARDCONTEXT hContext, LPCVOID pvMem) {
  Call call("SCardFreeMemory");
  if (real.SCardFreeMemory == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardFreeMemory(hContext, pvMem));
}

#ifndef PCSCCOUNT_WITHOUT_WAIT
LONG SCardCancel(SCARDCONTEXT hContext) {
  Call call("SCardCancel");
  if (real.SCardCancel == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardCancel(hContext));
}
#endif

LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  Call call("SCardGetAttrib");
  if (real.SCardGetAttrib == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardGetAttrib(hCard, dwAttrId, pbAttr, pcbAttrLen));
}

LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPCBYTE pbAttr, DWORD cbAttrLen) {
  Call call("SCardSetAttrib");
  if (real.SCardSetAttrib == nullptr) return call.done(kNotForwarded);
  return call.done(real.SCardSetAttrib(hCard, dwAttrId, pbAttr, cbAttrLen));
}

// A lookup in a table, no call to the daemon: not logged.
const char* pcsc_stringify_error(const LONG pcscError) {
  if (real.pcsc_stringify_error == nullptr) return "pcsccount: the real library is not loaded";
  return real.pcsc_stringify_error(pcscError);
}

}  // extern "C"
