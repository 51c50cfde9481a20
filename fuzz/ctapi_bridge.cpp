// The CT-API bridge's own source, compiled into the fuzz target with coverage, so that
// libFuzzer steers by the bridge's branches. Only this file is instrumented for coverage.
#include "CtApiImpl.cpp"

#include "ctapi_bridge.h"

namespace ctapi_fuzz {

static_assert(kSlotCount == MAX_CTAPI_LIBS, "the slot table's size");

Slot slot(int index) {
  const LibSlot& s = libSlots[index];
  return {s.moduleHandle, s.libHandle, reinterpret_cast<const void*>(s.ctInit),
          reinterpret_cast<const void*>(s.ctData), reinterpret_cast<const void*>(s.ctClose)};
}

void clearSlots() {
  for (LibSlot& s : libSlots) {
    if (s.libHandle != nullptr) dynlib::unload(s.libHandle);
    s = LibSlot{};
  }
}

}  // namespace ctapi_fuzz
