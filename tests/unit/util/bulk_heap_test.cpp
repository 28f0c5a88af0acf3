#include "korvel/util/bulk_heap.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::size_t k_block = std::size_t{24} << 20;

// AddressSanitizer brings its own allocator, which neither these settings nor mallinfo2 see.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_TEST_ASAN 1
#endif
#endif
#ifdef KORVEL_TEST_ASAN
constexpr bool k_asan = true;
#else
constexpr bool k_asan = false;
#endif

// Each case runs in a process of its own: the settings are for the whole process.
TEST(BulkHeap, LargeBlocksComeFromTheHeapAndStayThereOnceTuned) {
  if (k_asan) GTEST_SKIP() << "the allocator is AddressSanitizer's";
  korvel::util::tune_heap_for_bulk_work();
  auto* block = static_cast<char*>(std::malloc(k_block));
  ASSERT_NE(block, nullptr);
  block[0] = block[k_block - 1] = 1;
  EXPECT_EQ(mallinfo2().hblkhd, 0u) << "a 24 MiB block was mapped on its own";
  const std::size_t heap = mallinfo2().arena;
  EXPECT_GE(heap, k_block);
  std::free(block);
  // What is freed is kept for what comes next.
  EXPECT_EQ(mallinfo2().arena, heap);
}

TEST(BulkHeap, WithoutTuningLargeBlocksAreMappedOnTheirOwn) {
  if (k_asan) GTEST_SKIP() << "the allocator is AddressSanitizer's";
  auto* block = static_cast<char*>(std::malloc(k_block));
  ASSERT_NE(block, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, k_block);
  std::free(block);
}

}  // namespace
