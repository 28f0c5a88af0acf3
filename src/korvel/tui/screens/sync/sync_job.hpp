#pragma once

// The Sync screen's job: the edited workbook read back into the store and the new store
// checked, as `korvel sync` does, with a summary of files, rows, errors and warnings.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/tui/jobs/job_runner.hpp"

namespace korvel::tui::screens {

// Files named "*.jsonl" directly in `data_dir`, and their rows: non-blank lines other than a
// JSON object with a "_meta" member (a line that is not JSON counts as a row). A missing
// directory gives (0, 0).
std::pair<long long, long long> count_data_dir_rows(const std::filesystem::path& data_dir);

// The job. Failure "Sync failed" when the workbook is missing or cannot be read into the store
// (the store is then as it was), "Validation failed after sync" when the new store does not
// parse or has errors; else success "Sync completed" with the warnings. Details: "xlsx_path",
// "data_dir", "files_written", "total_rows", "errors_count", "warnings_count",
// ["validation_failed"], "include_tables", "exclude_tables".
jobs::JobResult run_sync_job(const std::filesystem::path& project_root, jobs::JobEventSink& sink,
                             const std::vector<std::string>& include_tables,
                             const std::vector<std::string>& exclude_tables);

// The summary of a finished sync: its lines, status class and the lines added to the tail (the
// first 20 warnings of a success, the first 20 errors of a failure).
struct SummaryRender {
  std::vector<std::string> lines;
  std::string status_class;
  std::vector<std::string> tail_lines;
};
SummaryRender render_summary(const jobs::JobResult& result, const std::filesystem::path& fallback_data_dir);

}  // namespace korvel::tui::screens
