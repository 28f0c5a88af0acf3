/*
 * Maps job statuses to and from their texts through one table, and turns a progress count into a
 * percentage.
 */
#include "korvel/tui/jobs/job.hpp"

#include <algorithm>

namespace korvel::tui::jobs {

namespace {

constexpr std::pair<JobStatus, std::string_view> k_status_texts[] = {
    {JobStatus::pending, "pending"}, {JobStatus::running, "running"},     {JobStatus::success, "success"},
    {JobStatus::failure, "failure"}, {JobStatus::cancelled, "cancelled"},
};

}  // namespace

std::string_view to_string(JobStatus status) {
  for (const auto& [value, text] : k_status_texts) {
    if (value == status) return text;
  }
  // Reached only for a value outside the enumerators, which reads as "pending".
  return "pending";
}

std::optional<JobStatus> parse_job_status(std::string_view text) {
  for (const auto& [value, name] : k_status_texts) {
    // Exact, case-sensitive match: "Success" gives nullopt.
    if (name == text) return value;
  }
  return std::nullopt;
}

int JobProgress::percent() const {
  if (total <= 0) return 0;
  // Integer part of the exact quotient, also for a negative current (rounds toward zero).
  const long double ratio = 100.0L * static_cast<long double>(current) / static_cast<long double>(total);
  // Example: current 3 of total 7 gives 42.857…, truncated to 42; 9 of 7 clamps to 100 and -5 of
  // 10 to 0.
  return static_cast<int>(std::clamp<long double>(ratio, 0.0L, 100.0L));
}

}  // namespace korvel::tui::jobs
