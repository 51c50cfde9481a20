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
  dynlib::Handle module = nullptr;
  switch (ctpcsc_platform::environment(kPcscLibraryVariable, path, sizeof path)) {
    case ctpcsc_platform::Variable::unset:
      module = ctpcsc_platform::loadSystemPcsc();
      break;
    case ctpcsc_platform::Variable::set:
      module = dynlib::loadWithDependenciesBeside(path);
      break;
    case ctpcsc_platform::Variable::tooLong:
      // Refused as a file that cannot be loaded: the system's library is not the one asked for.
      return false;
  }
  if (module == nullptr) return false;
  // The lookups go through the handle the load gave: a lookup of the module by its name could
  // find another winscard.dll the program has loaded.
  PcscLibrary bound;
  bound.module = module;
  const bool complete =
      bind(module, "SCardEstablishContext", bound.establishContext) &&
      bind(module, "SCardReleaseContext", bound.releaseContext) &&
      bind(module, ctpcsc_platform::kListReadersSymbol, bound.listReaders) &&
      bind(module, ctpcsc_platform::kGetStatusChangeSymbol, bound.getStatusChange) &&
      bind(module, ctpcsc_platform::kConnectSymbol, bound.connect) &&
      bind(module, "SCardReconnect", bound.reconnect) && bind(module, "SCardDisconnect", bound.disconnect) &&
      bind(module, ctpcsc_platform::kStatusSymbol, bound.status) && bind(module, "SCardTransmit", bound.transmit) &&
      bind(module, "g_rgSCardT0Pci", bound.t0Pci) && bind(module, "g_rgSCardT1Pci", bound.t1Pci);
  if (!complete) {
    dynlib::unload(module);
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
