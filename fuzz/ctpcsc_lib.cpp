// The CT-API terminal library's own source, compiled into the fuzz target with coverage, so
// that libFuzzer steers by the library's branches; with Ctbcs.cpp and PcscLibrary.cpp the only
// files instrumented for coverage.
#include "CtPcsc.cpp"

#include "ctpcsc_lib.h"

namespace ctpcsc_fuzz {

void reset() {
  for (ctpcsc::Terminal& t : ctpcsc::gTerminals) t = ctpcsc::Terminal{};
  ctpcsc::unloadPcsc(ctpcsc::gPcsc);
}

}  // namespace ctpcsc_fuzz
