// The PC/SC bridge's own source, compiled into the fuzz target with coverage, so that
// libFuzzer steers by the bridge's branches. Only this file is instrumented for coverage.
#include "PcscImpl.cpp"

#include "pcsc_bridge.h"

namespace pcsc_fuzz {

// The position is the contract: entry i names the global that bound() puts at at[i] and the
// enumerator of Symbol with value i. A new symbol must go into all three at the same place, or
// initLib would be checked against the wrong lookup.
const char* const kSymbolNames[kSymbolCount] = {
    "SCardEstablishContext", "SCardListReaders", "SCardDisconnect",       "SCardConnect",
    "SCardStatus",           "SCardReconnect",   "SCardReleaseContext",   "SCardTransmit",
    "SCardControl",          "SCardBeginTransaction", "SCardEndTransaction", "g_rgSCardT0Pci",
    "g_rgSCardT1Pci",        "g_rgSCardRawPci",
};

// Function pointers and structure addresses are both turned into plain addresses, so that the
// target can compare them with dlsym results directly.
Bound bound() {
  return {{reinterpret_cast<const void*>(ESTABLISH_CONTEXT), reinterpret_cast<const void*>(LIST_READERS),
           reinterpret_cast<const void*>(DISCONNECT), reinterpret_cast<const void*>(CONNECT),
           reinterpret_cast<const void*>(STATUS), reinterpret_cast<const void*>(RECONNECT),
           reinterpret_cast<const void*>(RELEASE_CONTEXT), reinterpret_cast<const void*>(TRANSMIT),
           reinterpret_cast<const void*>(CONTROL), reinterpret_cast<const void*>(BEGIN_TRANSACTION),
           reinterpret_cast<const void*>(END_TRANSACTION), TRANSMIT_T0_STRUCT_ADDR, TRANSMIT_T1_STRUCT_ADDR,
           TRANSMIT_RAW_STRUCT_ADDR}};
}

// Without this, an entry point bound by one input would still be callable in the next, and a
// finding could not be replayed from its own input.
void unbindAll() {
  ESTABLISH_CONTEXT = nullptr;
  LIST_READERS = nullptr;
  DISCONNECT = nullptr;
  CONNECT = nullptr;
  STATUS = nullptr;
  RECONNECT = nullptr;
  RELEASE_CONTEXT = nullptr;
  TRANSMIT = nullptr;
  CONTROL = nullptr;
  BEGIN_TRANSACTION = nullptr;
  END_TRANSACTION = nullptr;
  TRANSMIT_T0_STRUCT_ADDR = nullptr;
  TRANSMIT_T1_STRUCT_ADDR = nullptr;
  TRANSMIT_RAW_STRUCT_ADDR = nullptr;
}

}  // namespace pcsc_fuzz
