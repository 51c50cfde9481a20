// An in-process CT-API library for the benchmarks: CT_init, CT_data and CT_close answer at
// once. CT_data answers a case-2 command (CLA INS P1 P2 Le) sent to the card (dad 0) with Le
// bytes (Le 0: 256) and 90 00, any other command with 90 00. Nothing but the caller's
// arguments is written: threads share no state in it.

#include <cstdint>
#include <cstring>

#define INPROC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using IU8 = std::uint8_t;
using IU16 = std::uint16_t;
using IS8 = std::int8_t;

constexpr IS8 kOk = 0;
constexpr IS8 kErrInvalid = -1;
constexpr IS8 kErrMemory = -11;
constexpr IU8 kCard = 0;
constexpr unsigned kMaxShortLe = 256;
constexpr unsigned kStatusWordLength = 2;
constexpr unsigned kCase2CommandLength = 5;

struct ResponseTable {
  IU8 bytes[kMaxShortLe];
  constexpr ResponseTable() : bytes() {
    for (unsigned i = 0; i < kMaxShortLe; ++i) bytes[i] = static_cast<IU8>(i);
  }
};
constexpr ResponseTable kData{};
constexpr IU8 kSuccess[kStatusWordLength] = {0x90, 0x00};

}  // namespace

INPROC_EXPORT IS8 CT_init(IU16, IU16) { return kOk; }

INPROC_EXPORT IS8 CT_close(IU16) { return kOk; }

INPROC_EXPORT IS8 CT_data(IU16, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr, IU8* response) {
  if (dad == nullptr || sad == nullptr || lenr == nullptr || response == nullptr) return kErrInvalid;
  if (lenc > 0 && command == nullptr) return kErrInvalid;
  unsigned dataLength = 0;
  if (*dad == kCard && lenc == kCase2CommandLength) {
    const unsigned le = command[kCase2CommandLength - 1];
    dataLength = le == 0 ? kMaxShortLe : le;
  }
  const unsigned length = dataLength + kStatusWordLength;
  if (*lenr < length) return kErrMemory;
  std::memcpy(response, kData.bytes + kMaxShortLe - dataLength, dataLength);
  std::memcpy(response + dataLength, kSuccess, kStatusWordLength);
  *lenr = static_cast<IU16>(length);
  // The answer comes from where the command went.
  const IU8 source = *dad;
  *dad = *sad;
  *sad = source;
  return kOk;
}
