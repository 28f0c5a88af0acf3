#pragma once

// Counts the blocks a test program has taken through the global operator new and not given
// back, so that a test can show that calling something again leaves nothing behind. Include it
// in exactly one source file of a test program: it replaces the program's operator new and
// delete. Blocks taken with malloc directly (by C libraries) are not counted.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace korvel::testing {

inline std::atomic<long long> g_live_blocks{0};

// Whether the blocks are counted here: under valgrind its own allocation functions stand in for
// some of these, so its leak check counts instead (run with --show-mismatched-frees=no, since
// blocks from its operator new reach this operator delete).
inline bool live_blocks_counted() {
  static const bool counted = [] {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload == nullptr || std::strstr(preload, "vgpreload") == nullptr;
  }();
  return counted;
}

// Blocks taken and not yet given back, over every thread; always 0 when not counted.
inline long long live_blocks() { return live_blocks_counted() ? g_live_blocks.load() : 0; }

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

// The other forms take and give back through the two above, so that every block reaches the
// free that matches its malloc (std::stable_sort's buffer comes from the nothrow form and goes
// back through the plain delete; AddressSanitizer reports the mismatch otherwise).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { operator delete(block); }
void operator delete[](void* block) noexcept { operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { operator delete(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { operator delete(block); }
