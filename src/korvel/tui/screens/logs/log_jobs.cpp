/*
 * Reads job log files of JSON lines back into LogJob records and formats their contents for
 * display. load_log_jobs lists the directory and calls read_log_job for each file. read_log_job
 * parses the lines through json_object_lines and folds meta, status, output, progress and result
 * records into the job, using summarize_result, format_progress_line and format_result_lines for
 * the derived text. The rest classifies single output lines: parse_diagnostic_line recognises the
 * Validate screen's finding format, and message-type extraction, exclusion and colouring all build
 * on it and on the lower-case severity prefixes.
 */
#include "korvel/tui/screens/logs/log_jobs.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "korvel/tui/screens/json_text.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/palette.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

using util::Json;
using util::Style;
using util::Text;

// The Validate screen writes findings in this form; the Logs screen recognises them again.
const util::Regex& diag_line_re() {
  // Five groups, read by index in parse_diagnostic_line: icon, severity, code, optional location,
  // message. The lazy location stops at the first " | ", so "! [warning] W7 @ a | b | c" gives
  // location "a" and message "b | c"; without " @ " the location group is absent.
  static const util::Regex re(
      R"(^(?P<icon>\S)\s\[(?P<severity>error|warning|info)\]\s(?P<code>\S+)(?:\s@\s(?P<location>.*?))?\s\|\s(?P<message>.*)$)");
  return re;
}

// Trims and then lower-cases, so " Success " compares equal to "success".
std::string normalized(std::string_view text) { return util::py_lower(util::py_strip(text)); }

bool is_int(const Json* value) { return value != nullptr && value->is_int(); }

// Case-insensitive test for an ASCII prefix.
bool starts_with_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && util::ascii_lower(text.substr(0, prefix.size())) == prefix;
}

Style token(std::string_view name, bool bold = false) {
  Style style = Style::foreground(util::token_color(name));
  style.bold = bold;
  return style;
}

Style severity_style(std::string_view severity) {
  if (severity == "error") return token("status.error.bg", true);
  if (severity == "warning") return token("status.warn.bg", true);
  if (severity == "info") return token("status.info.bg", true);
  return token("text.primary", true);
}

// The severity prefixes that may stand before a diagnostic line in a result's issues.
constexpr std::string_view k_issue_prefixes[] = {"warning:", "error:", "info:"};

// Returns the table's own lower-case prefix, not the line's spelling; callers use it for its
// length and its severity word.
std::optional<std::string_view> severity_prefix(std::string_view line) {
  for (std::string_view prefix : k_issue_prefixes) {
    if (starts_with_ci(line, prefix)) return prefix;
  }
  return std::nullopt;
}

// Any failure reading or parsing the file yields no records instead of an exception.
std::vector<Json> read_records(const fs::path& path) {
  try {
    return json_object_lines(util::read_file(path));
  } catch (const std::exception&) {
    return {};
  }
}

LogJob read_log_job(const fs::path& path, fs::file_time_type modified) {
  LogJob job;
  job.job_id = path.stem().string();
  job.path = path;
  job.created_at = modified;
  const std::vector<Json> records = read_records(path);
  const Json* result = nullptr;
  bool status_seen = false;
  // Later records override earlier ones: the last meta record with a truthy action, job or title
  // sets the action, the last non-empty status sets the status, and only the last result record is
  // kept.
  for (const Json& record : records) {
    const std::string type = normalized(json_text(record.get("type")));
    if (type == "meta") {
      for (std::string_view key : {"action", "job", "title"}) {
        if (json_truthy(record.get(key))) {
          job.action = json_text(record.get(key));
          break;
        }
      }
    } else if (type == "status") {
      const std::string status = json_text(record.get("status"));
      if (!status.empty()) job.status = status;
      // Every status record adds an event line, even one with an empty status.
      job.event_lines.push_back("status: " + status);
      status_seen = true;
    } else if (type == "stdout") {
      job.stdout_lines.push_back(json_text(record.get("line")));
    } else if (type == "stderr") {
      job.stderr_lines.push_back(json_text(record.get("line")));
    } else if (type == "progress") {
      job.event_lines.push_back(format_progress_line(record));
    } else if (type == "result") {
      // The pointer stays valid because records is not changed after this loop.
      result = &record;
    }
  }
  // A result's status outranks any status record. With neither kind, a log that has records counts
  // as running and an empty one stays unknown, both reading "No result yet"; with status records
  // only, the summary stays "—".
  if (result != nullptr) {
    const std::string status = json_text(result->get("status"));
    if (!status.empty()) job.status = status;
    job.summary = summarize_result(*result);
    for (std::string& line : format_result_lines(*result)) job.event_lines.push_back(std::move(line));
  } else if (!status_seen) {
    if (!records.empty()) job.status = "running";
    job.summary = "No result yet";
  }
  return job;
}

// Pads to two digits, so 7 becomes "07".
std::string two_digits(int value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

}  // namespace

std::vector<Json> json_object_lines(std::string_view text) {
  std::vector<Json> records;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (util::is_blank(line)) continue;
    try {
      Json value = util::parse_json(line);
      // Valid JSON that is not an object, such as an array or a number, is dropped as well.
      if (value.is_object()) records.push_back(std::move(value));
    } catch (const std::exception&) {
      // Lines that are not JSON (a cut last line, foreign text) are skipped.
    }
  }
  return records;
}

std::vector<std::string> LogJob::output_lines() const {
  std::vector<std::string> lines = stdout_lines;
  lines.reserve(stdout_lines.size() + stderr_lines.size() + event_lines.size());
  for (const std::string& line : stderr_lines) lines.push_back("stderr: " + line);
  lines.insert(lines.end(), event_lines.begin(), event_lines.end());
  return lines;
}

std::vector<LogJob> load_log_jobs(const fs::path& logs_dir) {
  std::vector<LogJob> jobs;
  std::error_code ec;
  if (!fs::is_directory(logs_dir, ec)) return jobs;
  fs::directory_iterator it(logs_dir, ec);
  if (ec) return jobs;
  // An error while advancing stops the listing but keeps the jobs already read.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // The suffix test is case-sensitive, and is_regular_file follows symbolic links, so a link to
    // a log file counts.
    if (!util::ends_with(path.filename().string(), ".jsonl")) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec)) continue;
    const fs::file_time_type modified = fs::last_write_time(path, file_ec);
    if (file_ec) continue;  // removed while the directory was read
    jobs.push_back(read_log_job(path, modified));
  }
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const LogJob& a, const LogJob& b) { return a.created_at > b.created_at; });
  return jobs;
}

std::string summarize_result(const Json& record) {
  const Json* details = record.get("details");
  if (details != nullptr && details->is_object()) {
    const Json* files = details->get("files_written");
    const Json* rows = details->get("rows_written");
    // Both counts must be integers, so {files_written: 3, rows_written: 120} gives "3 files, 120
    // rows"; with either one missing, the finding counts are tried next.
    if (is_int(files) && is_int(rows)) {
      return std::to_string(files->as_int()) + " files, " + std::to_string(rows->as_int()) + " rows";
    }
    const Json* errors = details->get("errors_count");
    const Json* warnings = details->get("warnings_count");
    if (is_int(errors) && is_int(warnings)) {
      return "errors=" + std::to_string(errors->as_int()) +
             ", warnings=" + std::to_string(warnings->as_int());
    }
  }
  const std::string title = json_text(record.get("title"));
  if (!title.empty()) return title;
  const Json* errors = record.get("errors");
  // An empty or non-array errors member falls through to the dash.
  if (errors != nullptr && errors->is_array() && !errors->as_array().empty()) {
    return json_text(&errors->as_array().front());
  }
  return "—";
}

std::string format_progress_line(const Json& record) {
  const Json* stage_value = record.get("stage");
  // A missing, empty or otherwise falsy stage shows as "progress"; stage "load" with current 2 and
  // total 5 gives "progress: load: 2/5".
  const std::string stage = json_truthy(stage_value) ? json_text(stage_value) : "progress";
  const Json* current = record.get("current");
  const Json* total = record.get("total");
  if (is_int(current) && is_int(total)) {
    return "progress: " + stage + ": " + std::to_string(current->as_int()) + "/" +
           std::to_string(total->as_int());
  }
  return "progress: " + stage;
}

std::vector<std::string> format_result_lines(const Json& record) {
  std::vector<std::string> lines;
  const Json* status = record.get("status");
  std::string head = "result: " + (json_truthy(status) ? json_text(status) : std::string("unknown"));
  const std::string title = util::py_strip(json_text(record.get("title")));
  if (!title.empty()) head += ": " + title;
  lines.push_back(std::move(head));
  // Warnings come before errors; each issue goes through normalize_result_issue_line and is
  // dropped when blank.
  for (auto [key, severity] : {std::pair{"warnings", "warning"}, std::pair{"errors", "error"}}) {
    const Json* issues = record.get(key);
    if (issues == nullptr || !issues->is_array()) continue;
    for (const Json& issue : issues->as_array()) {
      if (auto line = normalize_result_issue_line(severity, json_text(&issue)))
        lines.push_back(std::move(*line));
    }
  }
  return lines;
}

std::optional<std::string> normalize_result_issue_line(std::string_view severity, std::string_view text) {
  std::string line = util::py_strip(text);
  const std::string prefix = std::string(severity) + ":";
  // With severity "error", "Error: bad row" loses its prefix to "bad row" and comes back as
  // "error: bad row"; a diagnostic line or one starting "[error]" is kept without the prefix.
  if (starts_with_ci(line, prefix)) line = util::py_strip(std::string_view(line).substr(prefix.size()));
  if (line.empty()) return std::nullopt;
  if (parse_diagnostic_line(line) || starts_with_ci(line, "[" + std::string(severity) + "]")) return line;
  return std::string(severity) + ": " + line;
}

Text format_status(std::string_view status) {
  const std::string value = normalized(status);
  if (value == "success") return Text("✓ success", token("status.ok.bg", true));
  if (value == "failure") return Text("✗ failure", token("status.error.bg", true));
  if (value == "running") return Text("⏳ running", token("text.primary"));
  return Text("? unknown", token("text.primary"));
}

std::string format_datetime(fs::file_time_type time) {
  // File-clock times are converted to system time, truncated to whole seconds, then broken down in
  // the local time zone; tm_year counts from 1900 and tm_mon from zero.
  const auto system_time = std::chrono::file_clock::to_sys(time);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(system_time));
  std::tm local{};
  localtime_r(&seconds, &local);
  return std::to_string(local.tm_year + 1900) + "-" + two_digits(local.tm_mon + 1) + "-" +
         two_digits(local.tm_mday) + " " + two_digits(local.tm_hour) + ":" + two_digits(local.tm_min) + ":" +
         two_digits(local.tm_sec);
}

bool job_matches(const LogJob& job, const LogFilters& filters) {
  // Filter values are compared as given, so they must be lower case like the option values; "any"
  // turns a filter off.
  if (filters.action != "any" && normalized(job.action) != filters.action) return false;
  if (filters.status != "any" && normalized(job.status) != filters.status) return false;
  // The search is a trimmed, lower-cased substring test over action, summary, every output line
  // and the job id joined by newlines; a blank search matches every job.
  const std::string needle = normalized(filters.search);
  if (needle.empty()) return true;
  std::string haystack = job.action + "\n" + job.summary;
  for (const auto* lines : {&job.stdout_lines, &job.stderr_lines, &job.event_lines}) {
    for (const std::string& line : *lines) haystack += "\n" + line;
  }
  haystack += "\n" + job.job_id;
  return util::py_lower(haystack).find(needle) != std::string::npos;
}

std::set<std::string> parse_excluded_message_types(std::string_view text) {
  std::set<std::string> types;
  std::string word;
  // Decoding to code points lets Unicode blanks split words; "Error, W001;info" gives {"error",
  // "info", "w001"}, and repeats collapse in the set.
  for (char32_t c : util::utf8_decode(util::py_lower(text))) {
    if (util::py_isspace(c) || c == U',' || c == U';') {
      if (!word.empty()) types.insert(std::exchange(word, {}));
    } else {
      util::append_utf8(word, c);
    }
  }
  if (!word.empty()) types.insert(word);
  return types;
}

std::optional<DiagnosticLineParts> parse_diagnostic_line(std::string_view line) {
  auto m = diag_line_re().match(line);
  if (!m) return std::nullopt;
  // Group 4 is optional; the other four always take part in a match.
  return DiagnosticLineParts{*(*m)[1], *(*m)[2], *(*m)[3], (*m)[4], *(*m)[5]};
}

std::optional<LineMessageType> extract_line_message_type(std::string_view line) {
  if (auto parts = parse_diagnostic_line(line))
    return LineMessageType{parts->severity, util::py_lower(parts->code)};
  if (auto prefix = severity_prefix(line)) {
    const std::string rest = util::py_strip(line.substr(prefix->size()));
    // A prefixed diagnostic takes its severity from the diagnostic, so "warning: ! [error] E1 | m"
    // gives error and e1; other prefixed lines give the prefix word without its colon and no code.
    if (auto parts = parse_diagnostic_line(rest)) {
      return LineMessageType{parts->severity, util::py_lower(parts->code)};
    }
    return LineMessageType{std::string(prefix->substr(0, prefix->size() - 1)), ""};
  }
  return std::nullopt;
}

bool line_is_excluded(std::string_view line, const std::set<std::string>& types) {
  if (types.empty()) return false;
  const auto type = extract_line_message_type(line);
  if (!type) return false;
  // An empty code never matches, so a prefixed line without a code is hidden only by its severity.
  return types.contains(type->severity) || (!type->code.empty() && types.contains(type->code));
}

Text render_diagnostic_line(std::string_view line) {
  const auto parts = parse_diagnostic_line(line);
  if (!parts) return Text(std::string(line), token("text.primary"));
  const Style severity = severity_style(parts->severity);
  const Style muted = token("text.muted");
  Text text;
  // The bracketed severity word is not drawn; it shows only as the colour of icon and code.
  text.append(parts->icon + " " + parts->code, severity);
  if (parts->location) {
    text.append(" @ ", muted);
    text.append(*parts->location, muted);
  }
  text.append(" | ", muted);
  text.append(parts->message, token("text.primary"));
  return text;
}

Text render_output_line(std::string_view line) {
  if (parse_diagnostic_line(line)) return render_diagnostic_line(line);
  // Sixteen bytes cover the longest prefix tested below, "progress:".
  const std::string lower = util::ascii_lower(line.substr(0, std::min<std::size_t>(line.size(), 16)));
  // An "error:" or "warning:" prefix before a diagnostic keeps its own spelling in the severity
  // colour, the blanks after it unstyled, and the diagnostic drawn in full; "info:" lines fall
  // through to the primary colour.
  if (auto prefix = severity_prefix(line); prefix && *prefix != "info:") {
    const std::string_view after = line.substr(prefix->size());
    const std::string rest = util::py_strip(after);
    if (parse_diagnostic_line(rest)) {
      Text text(std::string(line.substr(0, line.size() - after.size())),
                token(*prefix == "error:" ? "status.error.bg" : "status.warn.bg"));
      text.append(std::string(after.substr(0, after.size() - util::py_lstrip(after).size())));
      text.append(render_diagnostic_line(rest));
      return text;
    }
  }
  std::string_view colour = "text.primary";
  if (util::starts_with(lower, "error:")) {
    colour = "status.error.bg";
  } else if (util::starts_with(lower, "warning:")) {
    colour = "status.warn.bg";
  } else if (util::starts_with(lower, "status:")) {
    colour = "status.info.bg";
  } else if (util::starts_with(lower, "progress:")) {
    colour = "text.accent";
  } else if (util::starts_with(lower, "result:")) {
    // Failure words are tested first, so a result line that mentions both success and error takes
    // the error colour.
    const std::string whole = util::py_lower(line);
    if (whole.find("failure") != std::string::npos || whole.find("error") != std::string::npos) {
      colour = "status.error.bg";
    } else if (whole.find("success") != std::string::npos || whole.find("ok") != std::string::npos) {
      colour = "status.ok.bg";
    } else {
      colour = "status.info.bg";
    }
  } else if (util::starts_with(lower, "stderr:")) {
    colour = "text.muted";
  }
  return Text(std::string(line), token(colour));
}

}  // namespace korvel::tui::screens
