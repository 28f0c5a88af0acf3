/*
 * Runs an XLSX-to-SSOT sync as a job and renders its outcome. run_sync_job loads the config, fails
 * early when the workbook is missing, and calls sheets::sync_workbook. It then counts files and
 * rows on disk and turns parse issues or findings into errors and warnings. Every result it
 * returns carries details written by set_details. render_summary reads those same detail keys
 * back, with fallbacks to the result's lists, to build the summary lines and at most 20 tail
 * findings. Progress is reported through the sink at steps 0, 1, 2 and 4 of 4.
 */
#include "korvel/tui/screens/sync/sync_job.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/sheets/sync.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

namespace {

// Cap on the tail lines render_summary adds; the summary's counts still come from all findings.
constexpr std::size_t k_tail_findings = 20;

// A line without "_meta" is rejected without parsing. A line that fails to parse or is not an
// object with that key is not meta.
bool is_meta_line(std::string_view line) {
  // Only a line naming "_meta" can be one; the others need no parsing.
  if (line.find("\"_meta\"") == std::string_view::npos) return false;
  try {
    const util::Json value = util::parse_json(line);
    return value.is_object() && value.as_object().contains("_meta");
  } catch (const std::exception&) {
    return false;
  }
}

// all_of is true on an empty range, so empty lines count as blank.
bool is_blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

util::Json text_list(const std::vector<std::string>& items) {
  util::JsonArray array;
  for (const std::string& item : items) array.emplace_back(item);
  return util::Json(std::move(array));
}

std::string list_or_dash(const std::vector<std::string>& items) {
  return items.empty() ? std::string("-") : util::join(items, ", ");
}

// A missing or non-array key gives an empty list, and non-string items are skipped.
std::vector<std::string> detail_list(const util::JsonObject& details, std::string_view key) {
  std::vector<std::string> items;
  const util::Json* value = details.find(key);
  if (value == nullptr || !value->is_array()) return items;
  for (const util::Json& item : value->as_array()) {
    if (item.is_string()) items.push_back(item.as_string());
  }
  return items;
}

// include and exclude point at the caller's table lists. set_details dereferences them, so they
// must be set before any set_details call and outlive it.
struct SyncFacts {
  fs::path xlsx_path;
  fs::path data_dir;
  long long files = 0;
  long long rows = 0;
  const std::vector<std::string>* include = nullptr;
  const std::vector<std::string>* exclude = nullptr;
};

// The counts are taken from the result's lists at call time, so the errors and warnings must be
// filled first. validation_failed is written only when true, and render_summary reads its absence
// as false.
void set_details(jobs::JobResult& result, const SyncFacts& facts, bool validation_failed) {
  util::JsonObject& details = result.details;
  details.set("xlsx_path", util::Json(facts.xlsx_path.string()));
  details.set("data_dir", util::Json(facts.data_dir.string()));
  details.set("files_written", util::Json(facts.files));
  details.set("total_rows", util::Json(facts.rows));
  details.set("errors_count", util::Json(static_cast<long long>(result.errors.size())));
  details.set("warnings_count", util::Json(static_cast<long long>(result.warnings.size())));
  if (validation_failed) details.set("validation_failed", util::Json(true));
  details.set("include_tables", text_list(*facts.include));
  details.set("exclude_tables", text_list(*facts.exclude));
}

// A failure here means no reliable files were written, so files and rows are reported as 0. The
// paths and table lists are still recorded.
jobs::JobResult sync_failed(const SyncFacts& facts, std::string error) {
  jobs::JobResult result;
  result.status = jobs::JobStatus::failure;
  result.title = "Sync failed";
  result.errors.push_back(std::move(error));
  SyncFacts none = facts;
  none.files = none.rows = 0;
  set_details(result, none, false);
  return result;
}

}  // namespace

// Counts every line that is neither blank nor a _meta line. A file holding a meta line, two
// records and a trailing empty line gives 1 file and 2 rows. A directory that cannot be opened
// gives {0, 0}.
std::pair<long long, long long> count_data_dir_rows(const fs::path& data_dir) {
  long long files = 0;
  long long rows = 0;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return {0, 0};
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file(ec) || !util::ends_with(entry.path().filename().string(), ".jsonl")) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (is_blank(line) || is_meta_line(line)) continue;
      ++rows;
    }
  }
  return {files, rows};
}

jobs::JobResult run_sync_job(const fs::path& project_root, jobs::JobEventSink& sink,
                             const std::vector<std::string>& include_tables,
                             const std::vector<std::string>& exclude_tables) {
  sink.progress("load_config", 0, 4);
  storage::ConfigLoadResult loaded = storage::load_config(project_root, false);
  for (const storage::ConfigWarning& warning : loaded.warnings) sink.stdout("Warning: " + warning.message);
  SyncFacts facts;
  facts.xlsx_path = support::resolve_path(project_root, loaded.config.effective_xlsx_path());
  facts.data_dir = support::resolve_path(project_root, loaded.config.ssot().data_dir);
  facts.include = &include_tables;
  facts.exclude = &exclude_tables;
  std::error_code ec;
  // fs::exists with an error_code returns false on error, so a path that cannot be checked is
  // treated as a missing workbook.
  if (!fs::exists(facts.xlsx_path, ec)) {
    return sync_failed(facts, "XLSX not found. Run 'korvel xlsx' first (or update .korvel/config.toml).");
  }
  sink.stdout("Reading XLSX: " + facts.xlsx_path.string());
  sink.stdout("Include tables: " + list_or_dash(include_tables));
  sink.stdout("Exclude tables: " + list_or_dash(exclude_tables));

  sink.progress("sync", 1, 4);
  SharedJobSink shared(sink);
  sheets::SyncRequest request;
  request.xlsx_path = facts.xlsx_path;
  request.project_root = project_root;
  // An empty list leaves the request's field unset instead of setting it to an empty list.
  if (!include_tables.empty()) request.include_tables = include_tables;
  if (!exclude_tables.empty()) request.exclude_tables = exclude_tables;
  request.config = std::move(loaded.config);
  // The terminal UI's heap keeps what is freed (korvel tui tunes it at start).
  request.limits.warm_heap = true;
  // Sync warnings reach the job's stdout through shared, each with the "Warning: " prefix. The
  // reference capture holds because sync_workbook returns before shared goes out of scope.
  request.warn = [&shared](const std::string& message) { shared.stdout("Warning: " + message); };
  sheets::SyncOutcome outcome;
  // Any std::exception from the sync becomes a failure result carrying its what() text.
  try {
    outcome = sheets::sync_workbook(std::move(request));
  } catch (const std::exception& error) {
    return sync_failed(facts, error.what());
  }
  // Files and rows are counted from the data directory on disk after the sync, not taken from the
  // outcome.
  std::tie(facts.files, facts.rows) = count_data_dir_rows(facts.data_dir);

  sink.stdout("Validating project structure...");
  sink.progress("validate", 2, 4);
  jobs::JobResult result;
  // Parse issues take precedence: each becomes an error, the findings are not looked at, and the
  // result is flagged validation_failed.
  if (outcome.parse_issues) {
    result.status = jobs::JobStatus::failure;
    result.title = "Validation failed after sync";
    for (const logic::Diagnostic& issue : *outcome.parse_issues)
      result.errors.push_back(logic::format_compact(issue));
    set_details(result, facts, true);
    release_in_background(std::move(outcome));
    return result;
  }
  // Findings of any severity other than error or warning are dropped.
  for (const logic::ValidationError& finding : outcome.findings) {
    std::string line;
    finding.append_compact(line);
    if (finding.severity == logic::Severity::error) {
      result.errors.push_back(std::move(line));
    } else if (finding.severity == logic::Severity::warning) {
      result.warnings.push_back(std::move(line));
    }
  }
  sink.progress("finalize", 4, 4);
  // The outcome is handed to release_in_background on each path that passes the sync call, before
  // the result is returned.
  release_in_background(std::move(outcome));
  if (!result.errors.empty()) {
    result.status = jobs::JobStatus::failure;
    result.title = "Validation failed after sync";
    set_details(result, facts, true);
    return result;
  }
  sink.stdout("Sync completed");
  result.status = jobs::JobStatus::success;
  result.title = "Sync completed";
  set_details(result, facts, false);
  return result;
}

// Counts prefer the details' errors_count and warnings_count, falling back to the list sizes. With
// 35 errors, the summary says Errors: 35 but shows 20 tail lines. On success the Errors line is
// always 0. The warning state applies when either the count or the warnings list is non-empty.
SummaryRender render_summary(const jobs::JobResult& result, const fs::path& fallback_data_dir) {
  SummaryRender render;
  const long long errors = detail_count(result, "errors_count", static_cast<long long>(result.errors.size()));
  const long long warnings =
      detail_count(result, "warnings_count", static_cast<long long>(result.warnings.size()));
  const bool success = result.status == jobs::JobStatus::success;
  if (success) {
    const bool warned = warnings > 0 || !result.warnings.empty();
    render.lines.emplace_back(warned ? "⚠ Success (with warnings)" : "✓ Success");
    render.status_class = warned ? STATUS_WARN : STATUS_OK;
    for (std::size_t i = 0; i < result.warnings.size() && i < k_tail_findings; ++i) {
      render.tail_lines.push_back("> warning: " + result.warnings[i]);
    }
  } else {
    const util::Json* flag = result.details.find("validation_failed");
    // Only a JSON boolean true counts as the flag; any other value shows the plain error heading.
    const bool validation_failed = flag != nullptr && flag->is_bool() && flag->as_bool();
    render.lines.emplace_back(validation_failed ? "✗ Validation failed" : "✗ Error");
    render.status_class = STATUS_ERROR;
    for (std::size_t i = 0; i < result.errors.size() && i < k_tail_findings; ++i) {
      render.tail_lines.push_back("> error: " + result.errors[i]);
    }
  }
  render.lines.push_back("Files written: " + std::to_string(detail_count(result, "files_written", 0)));
  render.lines.push_back("Total rows: " + std::to_string(detail_count(result, "total_rows", 0)));
  render.lines.push_back("Errors: " + std::to_string(success ? 0 : errors));
  render.lines.push_back("Warnings: " + std::to_string(warnings));
  // Missing detail values fall back: 0 for files and rows, and the given directory for the SSOT
  // path. Table lines appear only for non-empty lists.
  render.lines.push_back("SSOT dir: " + detail_text(result, "data_dir", fallback_data_dir.string()));
  const std::vector<std::string> include = detail_list(result.details, "include_tables");
  const std::vector<std::string> exclude = detail_list(result.details, "exclude_tables");
  if (!include.empty()) render.lines.push_back("Include tables: " + util::join(include, ", "));
  if (!exclude.empty()) render.lines.push_back("Exclude tables: " + util::join(exclude, ", "));
  return render;
}

}  // namespace korvel::tui::screens
