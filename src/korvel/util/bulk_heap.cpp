#include "korvel/util/bulk_heap.hpp"

#include <malloc.h>

namespace korvel::util {

void tune_heap_for_bulk_work() {
  // 32 MiB is the largest mapping threshold the allocator documents for 64-bit systems.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

}  // namespace korvel::util
