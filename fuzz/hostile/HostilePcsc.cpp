// A hostile PC/SC library with pcsc-lite's declarations. Every return code, length, handle
// and value comes from the fuzz input; every buffer it is given may be written up to the
// length it was given (never further), its contents from the input too. It also writes into
// the send buffers it is handed, which the bridge must not copy back into Java. Each
// HOSTILE_OMIT_<symbol> define leaves one symbol out, for the variants that lack it.

#include <winscard.h>

#include <cstring>

#include "answers.h"

namespace {

using namespace hostile;

// Reader-list lengths from 64 KiB up to the largest one a Java string holds all take the
// same path through the bridge, at a cost linear in the length: a query in that range is
// folded to just above 64 KiB, except the two largest, and a filling call given more than
// 64 KiB reports at most a little more than it wrote. The size test at the query stays
// covered on both sides of its limit.
[[maybe_unused]] constexpr std::uint64_t kLargeList = std::uint64_t{1} << 16;
[[maybe_unused]] constexpr std::uint64_t kLargestJavaString = 0x7FFFFFFF;

template <typename T>
std::uint64_t bits(T value) {
  return static_cast<std::uint64_t>(value);
}

// The send buffer is the caller's; a hostile library scribbles over it anyway, after the
// call was recorded with the bytes it received.
void scribble(const void* buffer, DWORD length) {
  fill(static_cast<unsigned char*>(const_cast<void*>(buffer)), writeCountFor(take(1) % 2 == 0 ? 0 : length));
}

LONG finish(Call& call) {
  const LONG rv = static_cast<LONG>(returnCode());
  call.rv = rv;
  fuzz_record(&call);
  return rv;
}

}  // namespace

extern "C" {

#ifndef HOSTILE_OMIT_g_rgSCardT0Pci
const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
#endif
#ifndef HOSTILE_OMIT_g_rgSCardT1Pci
const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
#endif
#ifndef HOSTILE_OMIT_g_rgSCardRawPci
const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};
#endif

#ifndef HOSTILE_OMIT_SCardEstablishContext
LONG SCardEstablishContext(DWORD dwScope, LPCVOID, LPCVOID, LPSCARDCONTEXT phContext) {
  Call call;
  call.fn = EstablishContext;
  call.in[0] = bits(dwScope);
  // Written on failure too: the bridge must not hand it out then.
  *phContext = static_cast<SCARDCONTEXT>(handle());
  call.out[0] = bits(*phContext);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardReleaseContext
LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  Call call;
  call.fn = ReleaseContext;
  call.in[0] = bits(hContext);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardListReaders
LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders, LPDWORD pcchReaders) {
  Call call;
  call.in[0] = bits(hContext);
  call.inPointer[0] = mszGroups;
  if (mszReaders == nullptr) {
    call.fn = ListReadersQuery;
    std::uint64_t reported = lengthFor(take(1) % 2 == 0 ? 14 : take(2));
    if (reported > kLargeList && reported < kLargestJavaString - 1) reported = kLargeList + (reported & 0xFFFF);
    *pcchReaders = static_cast<DWORD>(reported);
    call.out[0] = bits(*pcchReaders);
    return finish(call);
  }
  call.fn = ListReadersFill;
  const DWORD given = *pcchReaders;
  call.in[1] = bits(given);
  const std::size_t count = writeCountFor(given);
  fill(reinterpret_cast<unsigned char*>(mszReaders), count);
  call.wrote = reinterpret_cast<unsigned char*>(mszReaders);
  call.wroteLength = count;
  std::uint64_t reported = lengthFor(given);
  if (given > kLargeList && reported > count) reported = count + take(1);
  *pcchReaders = static_cast<DWORD>(reported);
  call.out[0] = bits(*pcchReaders);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardConnect
LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                  LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  Call call;
  call.fn = Connect;
  call.in[0] = bits(hContext);
  call.in[1] = bits(dwShareMode);
  call.in[2] = bits(dwPreferredProtocols);
  call.got = reinterpret_cast<const unsigned char*>(szReader);
  call.gotLength = szReader != nullptr ? std::strlen(szReader) : 0;
  *phCard = static_cast<SCARDHANDLE>(handle());
  *pdwActiveProtocol = static_cast<DWORD>(value());
  call.out[0] = bits(*phCard);
  call.out[1] = bits(*pdwActiveProtocol);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardReconnect
LONG SCardReconnect(SCARDHANDLE hCard, DWORD dwShareMode, DWORD dwPreferredProtocols, DWORD dwInitialization,
                    LPDWORD pdwActiveProtocol) {
  Call call;
  call.fn = Reconnect;
  call.in[0] = bits(hCard);
  call.in[1] = bits(dwShareMode);
  call.in[2] = bits(dwPreferredProtocols);
  call.in[3] = bits(dwInitialization);
  *pdwActiveProtocol = static_cast<DWORD>(value());
  call.out[0] = bits(*pdwActiveProtocol);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardDisconnect
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  Call call;
  call.fn = Disconnect;
  call.in[0] = bits(hCard);
  call.in[1] = bits(dwDisposition);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardBeginTransaction
LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  Call call;
  call.fn = BeginTransaction;
  call.in[0] = bits(hCard);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardEndTransaction
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  Call call;
  call.fn = EndTransaction;
  call.in[0] = bits(hCard);
  call.in[1] = bits(dwDisposition);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardTransmit
LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer, DWORD cbSendLength,
                   SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer, LPDWORD pcbRecvLength) {
  Call call;
  call.fn = Transmit;
  call.in[0] = bits(hCard);
  call.in[1] = bits(cbSendLength);
  call.inPointer[0] = pioSendPci;
  call.inPointer[1] = pioRecvPci;
  call.got = pbSendBuffer;
  call.gotLength = cbSendLength;
  const DWORD given = *pcbRecvLength;
  call.in[2] = bits(given);
  const std::size_t count = writeCountFor(given);
  fill(pbRecvBuffer, count);
  call.wrote = pbRecvBuffer;
  call.wroteLength = count;
  *pcbRecvLength = static_cast<DWORD>(lengthFor(given));
  call.out[0] = bits(*pcbRecvLength);
  const LONG rv = finish(call);
  scribble(pbSendBuffer, cbSendLength);
  return rv;
}
#endif

#ifndef HOSTILE_OMIT_SCardControl
LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  Call call;
  call.fn = Control;
  call.in[0] = bits(hCard);
  call.in[1] = bits(dwControlCode);
  call.in[2] = bits(cbSendLength);
  call.in[3] = bits(cbRecvLength);
  call.got = static_cast<const unsigned char*>(pbSendBuffer);
  call.gotLength = cbSendLength;
  unsigned char* received = static_cast<unsigned char*>(pbRecvBuffer);
  const std::size_t count = writeCountFor(cbRecvLength);
  fill(received, count);
  call.wrote = received;
  call.wroteLength = count;
  *lpBytesReturned = static_cast<DWORD>(lengthFor(cbRecvLength));
  call.out[0] = bits(*lpBytesReturned);
  const LONG rv = finish(call);
  scribble(pbSendBuffer, cbSendLength);
  return rv;
}
#endif

#ifndef HOSTILE_OMIT_SCardStatus
LONG SCardStatus(SCARDHANDLE hCard, LPSTR szReaderName, LPDWORD pcchReaderLen, LPDWORD pdwState,
                 LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen) {
  Call call;
  call.fn = Status;
  call.in[0] = bits(hCard);
  call.in[1] = bits(*pcchReaderLen);
  call.in[2] = bits(*pcbAtrLen);
  const DWORD nameGiven = *pcchReaderLen;
  fill(reinterpret_cast<unsigned char*>(szReaderName), writeCountFor(nameGiven));
  *pcchReaderLen = static_cast<DWORD>(lengthFor(nameGiven));
  const DWORD atrGiven = *pcbAtrLen;
  const std::size_t count = writeCountFor(atrGiven);
  fill(pbAtr, count);
  call.wrote = pbAtr;
  call.wroteLength = count;
  *pcbAtrLen = static_cast<DWORD>(lengthFor(atrGiven));
  *pdwState = static_cast<DWORD>(value());
  *pdwProtocol = static_cast<DWORD>(value());
  call.out[0] = bits(*pcbAtrLen);
  call.out[1] = bits(*pdwState);
  call.out[2] = bits(*pdwProtocol);
  return finish(call);
}
#endif

// Bound by the provider's own natives (PcscCalls); the CT-API terminal library asks it for
// the reader's state. Every reader's state and ATR come from the input, the first one's
// first.
#ifndef HOSTILE_OMIT_SCardGetStatusChange
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, SCARD_READERSTATE* rgReaderStates,
                          DWORD cReaders) {
  Call call;
  call.fn = GetStatusChange;
  call.in[0] = bits(hContext);
  call.in[1] = bits(dwTimeout);
  call.in[2] = bits(cReaders);
  for (DWORD i = 0; rgReaderStates != nullptr && i < cReaders; ++i) {
    SCARD_READERSTATE& state = rgReaderStates[i];
    if (i == 0) {
      call.in[3] = bits(state.dwCurrentState);
      call.got = reinterpret_cast<const unsigned char*>(state.szReader);
      call.gotLength = state.szReader != nullptr ? std::strlen(state.szReader) : 0;
    }
    state.dwEventState = static_cast<DWORD>(value());
    const std::size_t count = writeCountFor(sizeof state.rgbAtr);
    fill(state.rgbAtr, count);
    state.cbAtr = static_cast<DWORD>(lengthFor(sizeof state.rgbAtr));
    if (i == 0) {
      call.out[0] = bits(state.dwEventState);
      call.out[1] = bits(state.cbAtr);
      call.wrote = state.rgbAtr;
      call.wroteLength = count;
    }
  }
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardCancel
LONG SCardCancel(SCARDCONTEXT hContext) {
  Call call;
  call.fn = Cancel;
  call.in[0] = bits(hContext);
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_SCardGetAttrib
LONG SCardGetAttrib(SCARDHANDLE hCard, DWORD dwAttrId, LPBYTE pbAttr, LPDWORD pcbAttrLen) {
  Call call;
  call.fn = GetAttrib;
  call.in[0] = bits(hCard);
  call.in[1] = bits(dwAttrId);
  const DWORD given = pbAttr != nullptr ? *pcbAttrLen : 0;
  call.in[2] = bits(given);
  const std::size_t count = writeCountFor(given);
  if (pbAttr != nullptr) fill(pbAttr, count);
  call.wrote = pbAttr;
  call.wroteLength = pbAttr != nullptr ? count : 0;
  std::uint64_t reported = lengthFor(given);
  // As with the reader list: a large claim costs the same path, folded to keep inputs fast.
  if (reported > kLargeList && reported < kLargestJavaString - 1) reported = kLargeList + (reported & 0xFFFF);
  *pcbAttrLen = static_cast<DWORD>(reported);
  call.out[0] = bits(*pcbAttrLen);
  return finish(call);
}
#endif

}  // extern "C"
