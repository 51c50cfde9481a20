// How a hostile library turns fuzz input into answers. Each helper reads a selector byte
// first, so that an input of zeros (or one that has run out) gives the plain answer:
// success, the exact length, everything written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hostile.h"

namespace hostile {

// Never more is written into one buffer, however large the bridge says it is.
constexpr std::size_t kMaxWrite = 65536;

inline std::uint64_t take(unsigned bytes) { return fuzz_answer(bytes); }

// Lengths where a clamp or a size test can go wrong on one side or the other.
constexpr std::uint64_t kBoundaryLengths[] = {
    0,          1,          2,          32,         33,         34,
    199,        200,        201,        1999,       2000,       2001,
    64999,      65000,      65001,      65535,      65536,      0x7FFFFFFE,
    0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0x17FFFFFFF, 0x7FFFFFFFFFFFFFFF,
    0xFFFFFFFFFFFFFFFF,
};
constexpr std::size_t kBoundaryCount = sizeof kBoundaryLengths / sizeof kBoundaryLengths[0];

// A length to report for a buffer of `given` bytes: itself, near it, or anything at all.
inline std::uint64_t lengthFor(std::uint64_t given) {
  switch (take(1) % 8) {
    case 0: return given;
    case 1: return take(1);
    case 2: return given + 1 + take(1);
    case 3: {
      const std::uint64_t less = 1 + take(1);
      return less > given ? 0 : given - less;
    }
    case 4: return kBoundaryLengths[take(1) % kBoundaryCount];
    case 5: return take(4);
    case 6: return take(8);
    default: return given * 2 + take(1);
  }
}

// How many bytes to write into a buffer of `given` bytes: never more than given.
inline std::size_t writeCountFor(std::uint64_t given) {
  const std::uint64_t limit = given < kMaxWrite ? given : kMaxWrite;
  std::uint64_t count = limit;
  switch (take(1) % 4) {
    case 0: break;
    case 1: count = take(1); break;
    case 2: count = 0; break;
    default: count = take(2); break;
  }
  return static_cast<std::size_t>(count < limit ? count : limit);
}

// Fills `count` bytes with a pattern from one input byte: every byte value shows up,
// zeros and bytes with the top bit set included.
inline void fill(unsigned char* buffer, std::size_t count) {
  const unsigned seed = static_cast<unsigned>(take(1));
  for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<unsigned char>(seed + i * 0x9D);
}

// PC/SC-style return codes: mostly success, else a real code, any 32 or 64 bits, or a value
// whose low 32 bits are zero although it is not.
constexpr std::int64_t kReturnCodes[] = {
    0x80100001, 0x80100002, 0x80100003, 0x80100006, 0x80100008, 0x80100009, 0x8010000A, 0x8010000B,
    0x8010000C, 0x8010000F, 0x8010001D, 0x8010002E, 0x80100066, 0x80100068, 0x80100069, 1, -1,
};
inline std::int64_t returnCode() {
  switch (take(1) % 8) {
    case 4: return kReturnCodes[take(1) % (sizeof kReturnCodes / sizeof kReturnCodes[0])];
    case 5: return static_cast<std::int32_t>(take(4));
    case 6: return static_cast<std::int64_t>(take(8));
    case 7: return static_cast<std::int64_t>((1 + take(1)) << 32);
    default: return 0;
  }
}

// A handle or context: small, 32 bits, 64 bits, or one with only high bits.
constexpr std::uint64_t kBoundaryHandles[] = {0, 0xFFFFFFFFFFFFFFFF, 0x8000000000000000, 0x80000000,
                                              0xFFFFFFFF, 0x100000000, 0x7FFFFFFF};
inline std::uint64_t handle() {
  switch (take(1) % 4) {
    case 0: return 1 + take(1);
    case 1: return take(4);
    case 2: return take(8);
    default: return kBoundaryHandles[take(1) % (sizeof kBoundaryHandles / sizeof kBoundaryHandles[0])];
  }
}

// A protocol, state or other 32-bit PC/SC value, possibly with bits above 32 set.
constexpr std::uint64_t kValues[] = {1, 2, 4, 3, 0, 0x10000, 0x34, 0xFFFFFFFF, 0x100000002};
inline std::uint64_t value() {
  switch (take(1) % 4) {
    case 0: return kValues[take(1) % (sizeof kValues / sizeof kValues[0])];
    case 1: return take(4);
    case 2: return take(8);
    default: return take(1);
  }
}

}  // namespace hostile
