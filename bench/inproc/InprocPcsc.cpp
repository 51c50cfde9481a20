// An in-process PC/SC library for the benchmarks: every call answers at once from constant
// data, so that a loop over it measures the caller, not a reader. It exports what the bridge
// binds (including the three g_rgSCard*Pci structures) and what javax.smartcardio's natives
// link against, and is also installed as libpcsclite.so.1 for LD_LIBRARY_PATH.
//
// The calls a benchmark repeats (transmit, control, status, reader list, status change) read
// constant tables and the caller's arguments only: no atomic writes, no locks, no shared
// writes, so that threads scale as far as their callers let them. Only establishing a context
// and connecting count handles; the status change reads the cards' presence flags.
//
// A case-2 command (CLA INS P1 P2 Le) is answered with Le bytes (Le 0: 256) and 90 00, so the
// command picks the response size: 00 84 00 00 08 gives 10 bytes, 00 B0 00 00 00 gives 258.
// Any other command gets 90 00.
//
// Every reader holds a card until InprocSetCardPresent takes it out: then connecting to that
// reader answers SCARD_E_NO_SMARTCARD (and the status change reports it empty), so that a
// benchmark can insert a card at an instant it knows. Handles already connected stay valid.

#include <winscard.h>

#include <atomic>
#include <cstring>

#define INPROC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr unsigned kMaxShortLe = 256;
constexpr unsigned kStatusWordLength = 2;
constexpr unsigned kCase2CommandLength = 5;

// Three readers named the way pcsc-lite names USB readers, a multi-string of 178 bytes.
constexpr char kReaders[] =
    "Talvoric Bench CCID Reader [CCID Interface] (0001A2B3C4D5) 00 00\0"
    "Talvoric Bench Contactless Reader [CL Interface] (0001A2B3C4D6) 01 00\0"
    "Talvoric Bench SIM Reader (0001A2B3C4D7) 02 00\0";
constexpr DWORD kReadersLength = sizeof kReaders;  // includes the final NUL of the list
constexpr DWORD kFirstReaderLength = sizeof "Talvoric Bench CCID Reader [CCID Interface] (0001A2B3C4D5) 00 00";

constexpr unsigned char kAtr[] = {0x3B, 0x95, 0x13, 0x81, 0x01, 0x80, 0x73, 0xFF, 0x01, 0x00, 0x0B};

// Response data: 256 bytes counting up, read-only; a response takes its last Le of them.
struct ResponseTable {
  unsigned char bytes[kMaxShortLe];
  constexpr ResponseTable() : bytes() {
    for (unsigned i = 0; i < kMaxShortLe; ++i) bytes[i] = static_cast<unsigned char>(i);
  }
};
constexpr ResponseTable kData{};
constexpr unsigned char kSuccess[kStatusWordLength] = {0x90, 0x00};

// Handles are handed out once per context or connection, never in the repeated calls.
std::atomic<long> nextHandle{0x1000};

constexpr int kReaderCount = 3;
constexpr int kNoReader = -1;
// Whether each reader holds a card; written only by InprocSetCardPresent.
std::atomic<bool> cardPresent[kReaderCount] = {true, true, true};

// The reader's index in kReaders, or kNoReader.
int readerIndex(LPCSTR name) {
  int index = 0;
  for (const char* p = kReaders; *p != '\0'; p += std::strlen(p) + 1, ++index) {
    if (std::strcmp(p, name) == 0) return index;
  }
  return kNoReader;
}

}  // namespace

// The benchmark's control: puts a card into reader `reader` (0 to 2) or takes it out.
INPROC_EXPORT void InprocSetCardPresent(int reader, int present) {
  if (reader >= 0 && reader < kReaderCount) cardPresent[reader].store(present != 0, std::memory_order_relaxed);
}

INPROC_EXPORT const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
INPROC_EXPORT const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
INPROC_EXPORT const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

INPROC_EXPORT LONG SCardEstablishContext(DWORD, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  if (phContext == nullptr) return SCARD_E_INVALID_PARAMETER;
  *phContext = nextHandle.fetch_add(1, std::memory_order_relaxed);
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  return hContext != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardIsValidContext(SCARDCONTEXT hContext) {
  return hContext != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR, LPSTR mszReaders, LPDWORD pcchReaders) {
  if (hContext == 0) return SCARD_E_INVALID_HANDLE;
  if (pcchReaders == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (mszReaders == nullptr) {
    *pcchReaders = kReadersLength;
    return SCARD_S_SUCCESS;
  }
  if (*pcchReaders < kReadersLength) {
    *pcchReaders = kReadersLength;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  std::memcpy(mszReaders, kReaders, kReadersLength);
  *pcchReaders = kReadersLength;
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD, DWORD dwPreferredProtocols,
                                LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  if (hContext == 0) return SCARD_E_INVALID_HANDLE;
  if (szReader == nullptr || phCard == nullptr || pdwActiveProtocol == nullptr) return SCARD_E_INVALID_PARAMETER;
  const int reader = readerIndex(szReader);
  if (reader == kNoReader) return SCARD_E_UNKNOWN_READER;
  if (!cardPresent[reader].load(std::memory_order_relaxed)) return SCARD_E_NO_SMARTCARD;
  *phCard = nextHandle.fetch_add(1, std::memory_order_relaxed);
  *pdwActiveProtocol = (dwPreferredProtocols & SCARD_PROTOCOL_T1) != 0 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardReconnect(SCARDHANDLE hCard, DWORD, DWORD dwPreferredProtocols, DWORD,
                                  LPDWORD pdwActiveProtocol) {
  if (hCard == 0) return SCARD_E_INVALID_HANDLE;
  if (pdwActiveProtocol != nullptr) {
    *pdwActiveProtocol = (dwPreferredProtocols & SCARD_PROTOCOL_T1) != 0 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
  }
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardDisconnect(SCARDHANDLE hCard, DWORD) {
  return hCard != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  return hCard != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD) {
  return hCard != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardCancel(SCARDCONTEXT hContext) {
  return hContext != 0 ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                               LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  if (hCard == 0) return SCARD_E_INVALID_HANDLE;
  if (pcchReaderLen != nullptr) {
    if (szReaderName != nullptr) {
      if (*pcchReaderLen < kFirstReaderLength) return SCARD_E_INSUFFICIENT_BUFFER;
      std::memcpy(szReaderName, kReaders, kFirstReaderLength);
    }
    *pcchReaderLen = kFirstReaderLength;
  }
  if (pcbAtrLen != nullptr) {
    if (pbAtr != nullptr) {
      if (*pcbAtrLen < sizeof kAtr) return SCARD_E_INSUFFICIENT_BUFFER;
      std::memcpy(pbAtr, kAtr, sizeof kAtr);
    }
    *pcbAtrLen = sizeof kAtr;
  }
  if (pdwState != nullptr) *pdwState = SCARD_SPECIFIC;
  if (pdwProtocol != nullptr) *pdwProtocol = SCARD_PROTOCOL_T1;
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD, SCARD_READERSTATE* rgReaderStates,
                                        DWORD cReaders) {
  if (hContext == 0) return SCARD_E_INVALID_HANDLE;
  if (rgReaderStates == nullptr && cReaders > 0) return SCARD_E_INVALID_PARAMETER;
  for (DWORD i = 0; i < cReaders; ++i) {
    SCARD_READERSTATE& state = rgReaderStates[i];
    const int reader = state.szReader == nullptr ? kNoReader : readerIndex(state.szReader);
    if (reader == kNoReader) {
      state.dwEventState = SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED;
      continue;
    }
    const bool present = cardPresent[reader].load(std::memory_order_relaxed);
    const DWORD now = present ? SCARD_STATE_PRESENT : SCARD_STATE_EMPTY;
    state.dwEventState = now | ((state.dwCurrentState & ~SCARD_STATE_CHANGED) != now ? SCARD_STATE_CHANGED : 0);
    if (present) std::memcpy(state.rgbAtr, kAtr, sizeof kAtr);
    state.cbAtr = present ? sizeof kAtr : 0;
  }
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardControl(SCARDHANDLE hCard, DWORD, LPCVOID, DWORD, LPVOID pbRecvBuffer, DWORD cbRecvLength,
                                LPDWORD lpBytesReturned) {
  if (hCard == 0) return SCARD_E_INVALID_HANDLE;
  if (lpBytesReturned == nullptr) return SCARD_E_INVALID_PARAMETER;
  if (pbRecvBuffer == nullptr || cbRecvLength < kStatusWordLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(pbRecvBuffer, kSuccess, kStatusWordLength);
  *lpBytesReturned = kStatusWordLength;
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                                 DWORD cbSendLength, SCARD_IO_REQUEST*, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  if (hCard == 0) return SCARD_E_INVALID_HANDLE;
  if (pioSendPci == nullptr || pbSendBuffer == nullptr || pcbRecvLength == nullptr) return SCARD_E_INVALID_PARAMETER;
  const unsigned char* source = kSuccess;
  DWORD length = kStatusWordLength;
  if (cbSendLength == kCase2CommandLength) {
    const unsigned le = pbSendBuffer[kCase2CommandLength - 1];
    length = (le == 0 ? kMaxShortLe : le) + kStatusWordLength;
    source = kData.bytes + kMaxShortLe - (length - kStatusWordLength);  // ends just before the status word
  }
  if (pbRecvBuffer == nullptr || *pcbRecvLength < length) {
    *pcbRecvLength = length;
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  if (source == kSuccess) {
    std::memcpy(pbRecvBuffer, kSuccess, kStatusWordLength);
  } else {
    std::memcpy(pbRecvBuffer, source, length - kStatusWordLength);
    std::memcpy(pbRecvBuffer + length - kStatusWordLength, kSuccess, kStatusWordLength);
  }
  *pcbRecvLength = length;
  return SCARD_S_SUCCESS;
}

INPROC_EXPORT LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD, LPBYTE, LPDWORD) {
  return hCard != 0 ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT LONG SCardSetAttrib(SCARDHANDLE hCard, DWORD, LPCBYTE, DWORD) {
  return hCard != 0 ? SCARD_E_UNSUPPORTED_FEATURE : SCARD_E_INVALID_HANDLE;
}

INPROC_EXPORT const char* pcsc_stringify_error(const LONG) { return "in-process benchmark library"; }
