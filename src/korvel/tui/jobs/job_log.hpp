#pragma once

// The job log: one JSONL file per job in the logs directory, named "{job_id}.jsonl". Every record
// is one line whose first member is "type"; each is appended with its own open, write and close,
// so a log is complete up to its last reported event even when the program ends abruptly.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/jobs/job.hpp"
#include "korvel/util/json.hpp"

namespace korvel::tui::jobs {

namespace fs = std::filesystem;

// The record types a log may hold, in this order.
inline constexpr std::string_view LOG_RECORD_TYPES[] = {"meta",     "stdout", "stderr",
                                                        "progress", "status", "result"};

// A record type outside LOG_RECORD_TYPES: a programming error.
class JobLogRecordTypeError : public std::invalid_argument {
 public:
  JobLogRecordTypeError();
};

struct StartedJobLog {
  fs::path path;
  std::string job_id;
};

// Writes the meta record ({"type": "meta"} followed by `meta`'s members in order) to
// "{job_id}.jsonl" in `logs_dir`, creating the directory and its parents. The job id is `job_id`
// when given, else a new random UUID. Throws util::FileError.
StartedJobLog start_job_log(const fs::path& logs_dir, const std::optional<std::string>& job_id,
                            const util::JsonObject& meta);

// Appends one record of `record_type` with `payload`'s members after "type" (a "type" member in
// the payload replaces the value, not the position), creating missing directories. Throws
// JobLogRecordTypeError for an unknown type and util::FileError when the file cannot be written.
void append_job_log(const fs::path& path, std::string_view record_type, const util::JsonObject& payload = {});

// Appends the "result" record: "status", "title", "errors", "warnings", "details".
void write_result(const fs::path& path, JobStatus status, std::string_view title,
                  const std::vector<std::string>& errors = {}, const std::vector<std::string>& warnings = {},
                  const util::JsonObject& details = {});

}  // namespace korvel::tui::jobs
