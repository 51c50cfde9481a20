// The x86 call thunk of checked_call_x86.S: what a function left in the registers its caller
// relies on.
#pragma once

#include <cstdint>

extern "C" {

struct CheckedCallRecord {
  std::uint32_t espBefore;  // just before the words were pushed
  std::uint32_t espAfter;   // right after the return
  std::uint32_t ebx, esi, edi, ebp;
  std::uint32_t eax, edx;
};

// Pushes words[count-1] .. words[0] and calls function with the canaries below in EBX, ESI,
// EDI and EBP. One call at a time.
void checked_call_x86(void* function, const std::uint32_t* words, std::uint32_t count, CheckedCallRecord* record);
}

namespace checked_call {
constexpr std::uint32_t kEbx = 0x0B0B1EB1;
constexpr std::uint32_t kEsi = 0x51515EE1;
constexpr std::uint32_t kEdi = 0xD1D1DEE1;
constexpr std::uint32_t kEbp = 0xEB9EB9E1;
}  // namespace checked_call
