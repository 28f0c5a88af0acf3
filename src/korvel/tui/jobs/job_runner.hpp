#pragma once

// Runs one job: keeps its live JobState, hands the job a sink to report through and records the
// job's whole life in its log. Has no dependency on the terminal toolkit; the interface only
// sees a job through the state-update callback.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tui/jobs/job.hpp"
#include "korvel/util/json.hpp"

namespace korvel::tui::jobs {

namespace fs = std::filesystem;

// What a job reports through, its only argument. Every report changes the state first, then
// appends the record to the log, then hands the state to the callback (when there is one).
// Reports come from one thread at a time; the callback runs on that thread.
class JobEventSink {
 public:
  JobEventSink(JobState& state, fs::path log_path, StateUpdate on_state_update = {});

  const JobState& state() const { return m_state; }
  const fs::path& log_path() const { return m_log_path; }

  // Each throws util::FileError when the record cannot be appended (the state has changed).
  void stdout(std::string line);
  void stderr(std::string line);
  void progress(std::string stage_name, std::int64_t current, std::int64_t total);
  void status(JobStatus status);

 private:
  void notify();

  JobState& m_state;
  fs::path m_log_path;
  StateUpdate m_on_state_update;
};

// A job: reports through the sink and returns its own verdict. Whatever it throws becomes a
// failed result; it never reaches the interface.
using JobFunction = std::function<JobResult(JobEventSink&)>;

struct JobRunOptions {
  // Only tests choose the id; otherwise it is a new random UUID.
  std::optional<std::string> job_id;
  // Members of the "meta" record after "title", in order.
  util::JsonObject meta;
  StateUpdate on_state_update;
};

class JobRunner {
 public:
  explicit JobRunner(fs::path logs_dir) : m_logs_dir(std::move(logs_dir)) {}

  const fs::path& logs_dir() const { return m_logs_dir; }

  // Runs `run_job` on the calling thread and returns its final state. The log reads: meta,
  // status "running", the job's own records, the final status, the result. A job that throws
  // ends with a stderr line of the error text, status "failure" and a failed result carrying
  // that text as its only error. Throws util::FileError only when the log itself cannot be
  // written (the meta line, or a line of that failure path).
  JobState run(std::string_view title, const JobFunction& run_job, JobRunOptions options = {}) const;

 private:
  fs::path m_logs_dir;
};

}  // namespace korvel::tui::jobs
