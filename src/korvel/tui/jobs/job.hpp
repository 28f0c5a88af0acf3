#pragma once

// The records of a job's life: its status, progress, result and the live state the interface
// shows while it runs. Nothing here knows about widgets.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::tui::jobs {

// No part of the program ends a job as cancelled; jobs end as success or failure.
enum class JobStatus : std::uint8_t { pending, running, success, failure, cancelled };

// "pending", "running", "success", "failure", "cancelled": what logs and footers show.
std::string_view to_string(JobStatus status);
// The status of one of those texts; absent for anything else.
std::optional<JobStatus> parse_job_status(std::string_view text);

struct JobProgress {
  std::string stage_name;
  std::int64_t total = 0;
  std::int64_t current = 0;

  // 0 when total is 0 or less, else the integer part of 100 * current / total, within 0..100.
  int percent() const;
  bool operator==(const JobProgress&) const = default;
};

struct JobResult {
  JobStatus status = JobStatus::success;
  std::string title;
  // Single lines meant for people (often the compact form of a finding).
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  // Counts and paths the screens and the Logs screen summarise.
  util::JsonObject details;
  bool operator==(const JobResult&) const = default;
};

struct JobState {
  std::string job_id;
  JobStatus status = JobStatus::pending;
  JobProgress progress;
  std::vector<std::string> stdout_lines;  // in arrival order
  std::vector<std::string> stderr_lines;
  std::optional<JobResult> result;
};

// Called after every change of a job's state, with the same state object each time. It runs on
// whichever thread reported the change.
using StateUpdate = std::function<void(const JobState&)>;

}  // namespace korvel::tui::jobs
