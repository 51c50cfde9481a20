// The allocator the bridges' objects call after their malloc/free/calloc/realloc references
// were renamed. It forwards to the C library and, while armed, counts the calls and keeps the
// blocks handed out, so that a test can tell what the bridge allocated and whether it gave
// every block back. It allocates nothing itself.
#pragma once

#include <cstddef>

namespace alloc_probe {

struct Counts {
  int mallocs = 0;   // calls, failed ones included
  int frees = 0;     // calls with a block handed out while armed
  int callocs = 0;
  int reallocs = 0;
  int live = 0;      // blocks handed out while armed and not yet freed
  int foreignFrees = 0;  // frees of blocks not handed out while armed (null included)
};

void arm();
Counts disarm();
// The n-th malloc (1-based) of the next armed stretch returns null; disarm() ends it.
void failNthMalloc(int n);

}  // namespace alloc_probe
