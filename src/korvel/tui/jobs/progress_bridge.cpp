/*
 * Turns stage and item reports into the sink's progress records, under a mutex so reports from
 * several threads reach the sink one at a time.
 */
#include "korvel/tui/jobs/progress_bridge.hpp"

#include <algorithm>

namespace korvel::tui::jobs {

void JobProgressBridge::start_stage(std::string_view name, long long total, std::string_view) {
  std::lock_guard lock(m_mutex);
  m_stage = std::string(name);
  // Negative totals become 0, and a zero-total stage ignores advance. Example: total 3 and four
  // advances report 1, 2, 3, 3.
  m_total = std::max<long long>(total, 0);
  m_count = 0;
  m_sink.progress(m_stage, 0, m_total);
}

void JobProgressBridge::advance(std::string_view item_label) {
  std::lock_guard lock(m_mutex);
  if (m_total == 0) return;
  m_count = std::min(m_count + 1, m_total);
  m_sink.progress(m_stage + ": " + std::string(item_label), m_count, m_total);
}

}  // namespace korvel::tui::jobs
