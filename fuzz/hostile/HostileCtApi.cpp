// A hostile CT-API library. Results, the reported lenr (anything up to 65535) and the bytes
// it writes come from the fuzz input. It writes the response up to the lenr it was given,
// the command up to lenc (that reaches Java: the bridge copies the command back), and dad
// and sad. Each HOSTILE_OMIT_<name> define leaves one entry point out.

#include <cstdint>

#include "answers.h"

namespace {

using namespace hostile;
using IU8 = std::uint8_t;
using IU16 = std::uint16_t;
using IS8 = std::int8_t;

// CT-API results: mostly OK (0), else a real error code, -1 or 0x80, or any byte.
constexpr IS8 kResults[] = {0, -1, -8, -10, -11, -127, -128, 1, 127};
IS8 result() {
  switch (take(1) % 4) {
    case 0:
    case 1: return 0;
    case 2: return kResults[take(1) % sizeof kResults];
    default: return static_cast<IS8>(take(1));
  }
}

IS8 finish(Call& call) {
  const IS8 rv = result();
  call.rv = rv;
  fuzz_record(&call);
  return rv;
}

}  // namespace

extern "C" {

#ifndef HOSTILE_OMIT_CT_init
IS8 CT_init(IU16 ctn, IU16 pn) {
  Call call;
  call.fn = CtInit;
  call.in[0] = ctn;
  call.in[1] = pn;
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_CT_close
IS8 CT_close(IU16 ctn) {
  Call call;
  call.fn = CtClose;
  call.in[0] = ctn;
  return finish(call);
}
#endif

#ifndef HOSTILE_OMIT_CT_data
IS8 CT_data(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr, IU8* response) {
  Call call;
  call.fn = CtData;
  call.in[0] = ctn;
  call.in[1] = *dad;
  call.in[2] = *sad;
  call.in[3] = lenc;
  call.in[4] = *lenr;
  call.got = command;
  call.gotLength = lenc;
  const IU16 given = *lenr;
  const std::size_t count = writeCountFor(given);
  fill(response, count);
  call.wrote = response;
  call.wroteLength = count;
  *lenr = static_cast<IU16>(take(1) % 2 == 0 ? lengthFor(given) : take(2));
  call.out[0] = *lenr;
  *dad = static_cast<IU8>(take(1));
  *sad = static_cast<IU8>(take(1));
  // The received command is recorded as the bridge passed it; the write follows.
  const IS8 rv = result();
  call.rv = rv;
  const std::size_t commandCount = writeCountFor(take(1) % 2 == 0 ? 0 : lenc);
  unsigned char copy[kMaxWrite];
  fill(copy, commandCount);
  call.wroteInto = copy;
  call.wroteIntoLength = commandCount;
  fuzz_record(&call);
  for (std::size_t i = 0; i < commandCount; ++i) command[i] = copy[i];
  return rv;
}
#endif

}  // extern "C"
