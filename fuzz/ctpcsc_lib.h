// The CT-API terminal library as the fuzz target sees it: its three entry points, and a reset
// that forgets every terminal and gives the PC/SC library back without calling it, so that
// each input starts as a fresh process would.
#pragma once

#include "ctapi_platform.h"

extern "C" {
ctapi_platform::IS8 CT_init(ctapi_platform::IU16 ctn, ctapi_platform::IU16 pn);
ctapi_platform::IS8 CT_data(ctapi_platform::IU16 ctn, ctapi_platform::IU8* dad, ctapi_platform::IU8* sad,
                            ctapi_platform::IU16 lenc, ctapi_platform::IU8* command, ctapi_platform::IU16* lenr,
                            ctapi_platform::IU8* response);
ctapi_platform::IS8 CT_close(ctapi_platform::IU16 ctn);
}

namespace ctpcsc_fuzz {
void reset();
}  // namespace ctpcsc_fuzz
