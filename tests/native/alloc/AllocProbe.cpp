/*
 * Forwards allocator calls to the C library and, between arm() and disarm(), tallies them and
 * tracks the blocks that malloc and calloc hand out. A free is matched against that list to tell
 * the bridge's own blocks from foreign ones. failNthMalloc() goes before arm(), which restarts the
 * counts but keeps the scripted failure. The state is plain globals without locking, so an armed
 * stretch belongs to one thread.
 */
#include "AllocProbe.h"

#include <cstdlib>

namespace {

constexpr int kMaxBlocks = 64;

bool armed = false;
int failAt = 0;
alloc_probe::Counts counts;
void* blocks[kMaxBlocks];
int blockCount = 0;

void remember(void* block) {
  if (block == nullptr) return;
  if (blockCount < kMaxBlocks) blocks[blockCount++] = block;
  ++counts.live;
}

bool forget(void* block) {
  for (int i = 0; i < blockCount; ++i) {
    if (blocks[i] == block) {
      // Order does not matter, so the last entry fills the gap.
      blocks[i] = blocks[--blockCount];
      --counts.live;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace alloc_probe {

void arm() {
  counts = Counts{};
  blockCount = 0;
  armed = true;
}

Counts disarm() {
  armed = false;
  failAt = 0;
  return counts;
}

void failNthMalloc(int n) { failAt = n; }

}  // namespace alloc_probe

extern "C" {

void* bridge_probe_malloc(std::size_t size) {
  if (!armed) return std::malloc(size);
  ++counts.mallocs;
  // The failing call is already counted but adds nothing to live.
  if (counts.mallocs == failAt) return nullptr;
  void* block = std::malloc(size);
  remember(block);
  return block;
}

void* bridge_probe_calloc(std::size_t count, std::size_t size) {
  if (armed) ++counts.callocs;
  void* block = std::calloc(count, size);
  if (armed) remember(block);
  return block;
}

void* bridge_probe_realloc(void* block, std::size_t size) {
  if (armed) ++counts.reallocs;
  return std::realloc(block, size);
}

void bridge_probe_free(void* block) {
  if (armed) {
    if (forget(block)) {
      ++counts.frees;
    } else {
      ++counts.foreignFrees;
    }
  }
  std::free(block);
}

}  // extern "C"
