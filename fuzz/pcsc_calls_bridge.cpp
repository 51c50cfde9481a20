// The provider's own natives (PcscCalls.cpp), compiled into the PC/SC fuzz target with
// coverage like the bridge's other source, and a way to undo their binding between inputs.
#include "PcscCalls.cpp"

#include "pcsc_calls_bridge.h"

namespace pcsc_calls_fuzz {

void unbind() { BOUND = {}; }

}  // namespace pcsc_calls_fuzz
