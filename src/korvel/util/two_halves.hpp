#pragma once

// Work over a long range of rows done in two halves at once.

#include <exception>
#include <thread>

namespace korvel::util {

// Calls part(from, to, half) over [first, last]: once, with half 0, when the range holds fewer
// than 2 * min_length rows; else for both halves at once, the second (half 1) on another
// thread. A failure is rethrown after both halves end, the first half's first.
template <class Part>
void for_two_halves(int first, int last, int min_length, Part&& part) {
  if (last - first + 1 < 2 * min_length) {
    part(first, last, 0);
    return;
  }
  const int middle = first + (last - first + 1) / 2;
  std::exception_ptr later_error;
  std::thread later([&] {
    try {
      part(middle, last, 1);
    } catch (...) {
      later_error = std::current_exception();
    }
  });
  try {
    part(first, middle - 1, 0);
  } catch (...) {
    later.join();
    throw;
  }
  later.join();
  if (later_error) std::rethrow_exception(later_error);
}

}  // namespace korvel::util
