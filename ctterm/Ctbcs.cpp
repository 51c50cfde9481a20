/*
 * Decodes terminal commands and ATRs by walking offsets over the caller's bytes, with no state
 * kept between calls. parseCommand runs first: waitSeconds walks the data range it leaves in
 * Command, which points into the input and is valid only as long as that is. historicalBytes
 * stands apart and yields a range within the ATR.
 */
#include "Ctbcs.h"

namespace ctpcsc {

namespace {

constexpr std::uint8_t kWaitTag = 0x80;
constexpr std::size_t kHeaderLength = 4;

// The number of bits set in the high nibble: how many interface bytes follow.
std::size_t interfaceBytes(std::uint8_t indicator) {
  std::size_t n = 0;
  for (unsigned bit = 4; bit < 8; ++bit) n += (indicator >> bit) & 1u;
  return n;
}

}  // namespace

bool parseCommand(const std::uint8_t* bytes, std::size_t length, Command& command) {
  if (length < kHeaderLength) return false;
  command = Command{};
  command.cla = bytes[0];
  command.ins = bytes[1];
  command.p1 = bytes[2];
  command.p2 = bytes[3];
  if (length <= kHeaderLength + 1) return true;  // no body, or Le alone
  const std::size_t lc = bytes[4];
  if (lc == 0) return false;
  // With lc 3, only lengths 8 and 9 (a trailing Le) pass.
  if (length != kHeaderLength + 1 + lc && length != kHeaderLength + 1 + lc + 1) return false;
  command.data = bytes + kHeaderLength + 1;
  command.dataLength = lc;
  return true;
}

bool waitSeconds(const Command& command, unsigned& seconds) {
  seconds = 0;
  std::size_t at = 0;
  while (at < command.dataLength) {
    if (command.dataLength - at < 2) return false;
    const std::uint8_t tag = command.data[at];
    const std::size_t length = command.data[at + 1];
    at += 2;
    // at never exceeds dataLength here, so the subtraction cannot wrap.
    if (length > command.dataLength - at) return false;
    if (tag == kWaitTag) {
      if (length != 1) return false;
      // A later 80 object overrides an earlier one.
      seconds = command.data[at];
    }
    at += length;
  }
  return true;
}

void historicalBytes(const std::uint8_t* atr, std::size_t atrLength, std::size_t& offset, std::size_t& count) {
  // The early returns leave this empty range at the ATR's end.
  offset = atrLength;
  count = 0;
  if (atrLength < 2) return;
  const std::size_t historical = atr[1] & 0x0F;
  std::size_t at = 1;  // the indicator byte: T0, then each TDi
  for (;;) {
    const std::uint8_t indicator = atr[at];
    const bool more = (indicator & 0x80) != 0;
    // For 3B 82 80 01 and two historical bytes, at goes 1, 2, 3; 01 announces nothing more, so the
    // range starts at 4.
    const std::size_t next = at + interfaceBytes(indicator);  // TDi, when it follows, is the last of them
    if (!more) {
      at = next + 1;
      break;
    }
    if (next >= atrLength) return;
    at = next;
  }
  if (at >= atrLength) return;
  offset = at;
  count = atrLength - at < historical ? atrLength - at : historical;
}

}  // namespace ctpcsc
