/*
 * Writes job logs as JSON lines, one file per job. start_job_log picks the id and file name and
 * writes the meta record; append_job_log checks the record type and appends; write_result builds
 * the result record and goes through append_job_log. Every write passes through append_line, which
 * recreates the directory before appending.
 */
#include "korvel/tui/jobs/job_log.hpp"

#include <algorithm>
#include <system_error>

#include "korvel/util/files.hpp"
#include "korvel/util/uuid.hpp"

namespace korvel::tui::jobs {

namespace {

void make_directories(const fs::path& dir) {
  // A log path with no directory part has an empty parent, which needs nothing created.
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The message is the error code's number and text as "[Errno n] text", with the directory
  // attached.
  if (ec) throw util::FileError("[Errno " + std::to_string(ec.value()) + "] " + ec.message(), dir);
}

// {"type": type, **members}: a member named "type" replaces the value in first place.
std::string record_line(std::string_view record_type, const util::JsonObject& members) {
  util::JsonObject record;
  // Set first so "type" keeps first place; a "type" in `members` only overwrites its value.
  record.set("type", std::string(record_type));
  for (const auto& member : members) record.set(member.key, member.value);
  std::string line = util::dump_json(util::Json(std::move(record)));
  // Every record ends in a newline, keeping the file at one record per line.
  line += '\n';
  return line;
}

void append_line(const fs::path& path, const std::string& line) {
  // The directory may have been removed since the last record (the Logs screen clears it).
  make_directories(path.parent_path());
  util::append_file(path, line);
}

util::JsonArray text_array(const std::vector<std::string>& lines) {
  util::JsonArray out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.emplace_back(line);
  return out;
}

}  // namespace

JobLogRecordTypeError::JobLogRecordTypeError()
    : std::invalid_argument(
          "record_type must be one of ('meta', 'stdout', 'stderr', 'progress', 'status', 'result')") {}

StartedJobLog start_job_log(const fs::path& logs_dir, const std::optional<std::string>& job_id,
                            const util::JsonObject& meta) {
  StartedJobLog log;
  // A given id is used as is, also as the file name.
  log.job_id = job_id ? *job_id : util::uuid4();
  log.path = logs_dir / (log.job_id + ".jsonl");
  append_line(log.path, record_line("meta", meta));
  return log;
}

void append_job_log(const fs::path& path, std::string_view record_type, const util::JsonObject& payload) {
  // Exact comparison against the six allowed types; anything else is rejected before the file is
  // touched.
  if (std::find(std::begin(LOG_RECORD_TYPES), std::end(LOG_RECORD_TYPES), record_type) ==
      std::end(LOG_RECORD_TYPES)) {
    throw JobLogRecordTypeError();
  }
  append_line(path, record_line(record_type, payload));
}

void write_result(const fs::path& path, JobStatus status, std::string_view title,
                  const std::vector<std::string>& errors, const std::vector<std::string>& warnings,
                  const util::JsonObject& details) {
  // Goes through append_job_log, so the "result" record passes the same type check and directory
  // creation as every other record.
  append_job_log(path, "result",
                 util::JsonObject{{"status", std::string(to_string(status))},
                                  {"title", std::string(title)},
                                  {"errors", text_array(errors)},
                                  {"warnings", text_array(warnings)},
                                  {"details", details}});
}

}  // namespace korvel::tui::jobs
