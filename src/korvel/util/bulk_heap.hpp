#pragma once

// Allocator settings for a short-lived process that builds a great deal in memory at once (a
// sync of a large workbook builds and drops a hundred megabytes of small objects in a fraction
// of a second). Mapping in a fresh page costs more than most of the work done on it, so large
// blocks come from the heap and freed memory stays in the process for what is built next.

namespace korvel::util {

// Meant to be called once, early, before any worker thread starts: a block mapped on its own
// before the call is returned to the system when freed, and its pages are mapped in afresh for
// whatever comes next. Blocks up to 32 MiB come from the heap from then on.
void tune_heap_for_bulk_work();

}  // namespace korvel::util
