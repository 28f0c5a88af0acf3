#pragma once

// Counts the blocks a test program has taken through the global operator new and not given
// back, so that a test can show that calling something again leaves nothing behind. Include it
// in exactly one source file of a test program: it replaces the program's operator new and
// delete. Blocks taken with malloc directly (by C libraries) are not counted.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace korvel::testing {

inline std::atomic<long long> g_live_blocks{0};

// Blocks taken and not yet given back, over every thread.
inline long long live_blocks() { return g_live_blocks.load(); }

}  // namespace korvel::testing

void* operator new(std::size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) throw std::bad_alloc();
  korvel::testing::g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  korvel::testing::g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }
