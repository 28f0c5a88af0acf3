#pragma once

// The data side of the Logs screen: job log files read back into one record per file, the
// filters over them, and the classification and colouring of their output lines. Nothing here
// touches a widget, so the screen's behaviour is tested on plain values.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/console.hpp"
#include "korvel/util/json.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

// Output lines shown in tail mode.
inline constexpr std::size_t TAIL_LINES = 120;

// One log file as the Logs screen shows it.
struct LogJob {
  std::string job_id;  // the file name without ".jsonl"
  fs::path path;
  fs::file_time_type created_at;  // the file's modification time
  std::string action = "unknown";
  std::string status = "unknown";
  std::string summary = "—";
  std::vector<std::string> stdout_lines;
  std::vector<std::string> stderr_lines;
  std::vector<std::string> event_lines;

  // The stdout lines, the stderr lines each after "stderr: ", then the event lines.
  std::vector<std::string> output_lines() const;
};

// Every regular ".jsonl" file directly in `logs_dir` (job logs or not), newest first; equal
// times keep the directory's order. A missing directory gives none; lines that are not JSON
// objects are skipped, and a file that cannot be read shows as a job with no records.
std::vector<LogJob> load_log_jobs(const fs::path& logs_dir);

// The JSON objects among the lines of a log's text; blank lines and lines that are not JSON
// objects (a cut last line, foreign text) are skipped.
std::vector<util::Json> json_object_lines(std::string_view text);

// The one-line summary of a result record: file and row counts, else finding counts, else its
// title, else its first error, else "—".
std::string summarize_result(const util::Json& record);
// "progress: {stage}: {current}/{total}", or "progress: {stage}" without both counts.
std::string format_progress_line(const util::Json& record);
// "result: {status}[: {title}]", then the warnings and the errors, each with its severity once.
std::vector<std::string> format_result_lines(const util::Json& record);
// A warning or error text with its severity prefix exactly once; nothing for empty text.
std::optional<std::string> normalize_result_issue_line(std::string_view severity, std::string_view text);

// "✓ success", "✗ failure", "⏳ running" or "? unknown", coloured.
util::Text format_status(std::string_view status);
// Local time as "2026-03-01 14:05:09".
std::string format_datetime(fs::file_time_type time);

// What the user chose to see.
struct LogFilters {
  std::string search;
  std::string action = "any";
  std::string status = "any";
};

// Action filter values in the order offered.
inline constexpr std::string_view ACTION_FILTER_OPTIONS[] = {
    "any", "sync", "validate", "xlsx", "generate", "init", "import", "gen_models", "migrations"};
// Status filter choices: label and value.
struct StatusOption {
  std::string_view label;
  std::string_view value;
};
inline constexpr StatusOption STATUS_OPTIONS[] = {
    {"Any", "any"},         {"Success", "success"}, {"Failure", "failure"},
    {"Running", "running"}, {"Unknown", "unknown"},
};

// Whether `job` passes the filters: action and status exactly (trimmed, lower-case), the search
// text anywhere in its action, summary, output and id.
bool job_matches(const LogJob& job, const LogFilters& filters);

// The message types a user asked to hide: lower-cased words between blanks, commas and
// semicolons.
std::set<std::string> parse_excluded_message_types(std::string_view text);

// A line's severity and (lower-case) code; a severity-prefixed line that is no diagnostic line
// has an empty code.
struct LineMessageType {
  std::string severity;
  std::string code;
  bool operator==(const LineMessageType&) const = default;
};
std::optional<LineMessageType> extract_line_message_type(std::string_view line);
// Whether a line is hidden by the chosen types (its severity or its code is among them).
bool line_is_excluded(std::string_view line, const std::set<std::string>& types);

// The parts of a single-line diagnostic ("✗ [error] CODE @ location | message"); nothing for
// other lines.
struct DiagnosticLineParts {
  std::string icon;
  std::string severity;
  std::string code;
  std::optional<std::string> location;
  std::string message;
};
std::optional<DiagnosticLineParts> parse_diagnostic_line(std::string_view line);
// A diagnostic line drawn as icon and code in the severity's colour, location and separators
// muted, message in the primary colour; other lines unstyled.
util::Text render_diagnostic_line(std::string_view line);
// One output line of the viewer, coloured by its kind.
util::Text render_output_line(std::string_view line);

}  // namespace korvel::tui::screens
