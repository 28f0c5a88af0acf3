/*
 * Supplies a shared do-nothing progress sink and formats a text progress bar from a count and a
 * total.
 */
#include "korvel/util/progress.hpp"

#include <algorithm>
#include <cmath>

namespace korvel::util {

ProgressSink& null_progress_sink() {
  static NullProgressSink sink;
  return sink;
}

std::string plain_progress_bar(long long current, long long total, int width) {
  if (total <= 0) return {};
  current = std::clamp(current, 0LL, total);
  width = std::max(width, 0);
  double ratio = static_cast<double>(current) / static_cast<double>(total);
  // Example: current 5, total 10, width 20 gives ratio 0.5 and 10 filled cells, then 10 dots and
  // "5/10".
  auto filled = static_cast<long long>(std::floor(ratio * width));
  // Keeps floating rounding from giving more cells than width.
  filled = std::clamp(filled, 0LL, static_cast<long long>(width));
  std::string out = "[";
  out.append(static_cast<std::size_t>(filled), '#');
  out.append(static_cast<std::size_t>(width - filled), '.');
  out += "] ";
  out += std::to_string(current);
  out += '/';
  out += std::to_string(total);
  return out;
}

}  // namespace korvel::util
