/*
 * Runs a job on the calling thread against a sink that keeps its state, log and callback in step.
 * run writes the meta record, marks the job running, calls the job and records its own verdict; if
 * the job throws, the error text becomes a stderr line, a failure status and a failed result. Each
 * sink report updates the shared JobState first, then appends one record, then notifies the
 * callback.
 */
#include "korvel/tui/jobs/job_runner.hpp"

#include <exception>

#include "korvel/tui/jobs/job_log.hpp"

namespace korvel::tui::jobs {

JobEventSink::JobEventSink(JobState& state, fs::path log_path, StateUpdate on_state_update)
    : m_state(state), m_log_path(std::move(log_path)), m_on_state_update(std::move(on_state_update)) {}

void JobEventSink::notify() {
  if (m_on_state_update) m_on_state_update(m_state);
}

void JobEventSink::stdout(std::string line) {
  // Copied into the state before being moved into the log record.
  m_state.stdout_lines.push_back(line);
  append_job_log(m_log_path, "stdout", util::JsonObject{{"line", std::move(line)}});
  notify();
}

void JobEventSink::stderr(std::string line) {
  m_state.stderr_lines.push_back(line);
  append_job_log(m_log_path, "stderr", util::JsonObject{{"line", std::move(line)}});
  notify();
}

void JobEventSink::progress(std::string stage_name, std::int64_t current, std::int64_t total) {
  // JobProgress lists total before current, so the braces pass total, then current.
  m_state.progress = JobProgress{stage_name, total, current};
  append_job_log(m_log_path, "progress",
                 util::JsonObject{{"stage", std::move(stage_name)}, {"current", current}, {"total", total}});
  notify();
}

void JobEventSink::status(JobStatus status) {
  m_state.status = status;
  append_job_log(m_log_path, "status", util::JsonObject{{"status", std::string(to_string(status))}});
  notify();
}

namespace {

std::string error_text(std::exception_ptr error) {
  try {
    // Only std::exception messages are kept; anything else reads as "unknown error".
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

JobState JobRunner::run(std::string_view title, const JobFunction& run_job, JobRunOptions options) const {
  util::JsonObject meta{{"title", std::string(title)}};
  // Options' meta members follow "title"; a "title" among them replaces the value.
  for (const auto& member : options.meta) meta.set(member.key, member.value);
  StartedJobLog log = start_job_log(m_logs_dir, options.job_id, meta);

  JobState state;
  state.job_id = log.job_id;
  state.status = JobStatus::running;
  // The sink keeps a reference to `state`, which therefore must outlive it; both are locals of
  // this call.
  JobEventSink sink(state, log.path, std::move(options.on_state_update));

  std::exception_ptr failure;
  try {
    // Inside the try: a log error while writing this status, the job's records or the result is
    // caught like a job's own error, and the failure path then tries to write again.
    sink.status(JobStatus::running);
    JobResult result = run_job(sink);
    // The job decides its own status: errors beside a success stay a success.
    state.result = result;
    sink.status(result.status);
    write_result(log.path, result.status, result.title, result.errors, result.warnings, result.details);
    return state;
  } catch (...) {
    failure = std::current_exception();
  }

  // Outside the handler, so that a failure to write these lines propagates as itself.
  const std::string message = error_text(failure);
  sink.stderr(message);
  sink.status(JobStatus::failure);
  // A failed result carrying the run's title and the error text as its only error, with no
  // warnings or details.
  state.result = JobResult{JobStatus::failure, std::string(title), {message}, {}, {}};
  write_result(log.path, JobStatus::failure, title, {message});
  return state;
}

}  // namespace korvel::tui::jobs
