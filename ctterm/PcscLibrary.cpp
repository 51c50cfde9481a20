/*
 * Fills a table of PC/SC entry points from a library loaded at run time, all or nothing. loadPcsc
 * picks the file, loads it and resolves the symbols into a local table, which it copies to the
 * caller's only when complete. unloadPcsc gives the handle back and resets the table to nulls.
 */
#include "PcscLibrary.h"

namespace ctpcsc {

namespace {

constexpr std::size_t kPathBufferSize = 4096;

// Stores the lookup's result into its field first, null or not, and only then tests it.
template <typename T>
bool bind(dynlib::Handle module, const char* name, T& field) {
  field = reinterpret_cast<T>(dynlib::symbol(module, name));
  return field != nullptr;
}

}  // namespace

bool loadPcsc(PcscLibrary& library) {
  char path[kPathBufferSize];
  const char* file = ctpcsc_platform::environment(kPcscLibraryVariable, path, sizeof path)
                         ? path
                         : ctpcsc_platform::kDefaultPcscLibrary;
  const dynlib::Handle handle = dynlib::load(file);
  if (handle == nullptr) return false;
  const dynlib::Handle module = dynlib::moduleOf(file, handle);
  PcscLibrary bound;
  // The handle from load is what unload takes later; module serves only for the symbol lookups.
  bound.module = handle;
  // The && chain stops at the first symbol not found, leaving the later fields null.
  const bool complete =
      module != nullptr && bind(module, "SCardEstablishContext", bound.establishContext) &&
      bind(module, "SCardReleaseContext", bound.releaseContext) &&
      bind(module, ctpcsc_platform::kListReadersSymbol, bound.listReaders) &&
      bind(module, ctpcsc_platform::kGetStatusChangeSymbol, bound.getStatusChange) &&
      bind(module, ctpcsc_platform::kConnectSymbol, bound.connect) &&
      bind(module, "SCardReconnect", bound.reconnect) && bind(module, "SCardDisconnect", bound.disconnect) &&
      bind(module, ctpcsc_platform::kStatusSymbol, bound.status) && bind(module, "SCardTransmit", bound.transmit) &&
      bind(module, "g_rgSCardT0Pci", bound.t0Pci) && bind(module, "g_rgSCardT1Pci", bound.t1Pci);
  if (!complete) {
    dynlib::unload(handle);
    return false;
  }
  library = bound;
  return true;
}

void unloadPcsc(PcscLibrary& library) {
  if (library.module != nullptr) dynlib::unload(library.module);
  // With module null again, a second unload does nothing.
  library = PcscLibrary{};
}

}  // namespace ctpcsc
