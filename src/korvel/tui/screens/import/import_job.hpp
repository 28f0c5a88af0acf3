#pragma once

// The Import screen's context, its count of what the store holds, the bridge that carries the
// import's progress to the job, and the job itself: the same call as `korvel import`.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/jobs/progress_bridge.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

struct ImportContext {
  bool not_initialized = false;
  std::optional<std::string> config_error;
  // The configured connection as text (empty when unset). The password is never kept here.
  std::string db_host, db_port, db_name, db_user;
  bool db_configured = false;
  std::vector<std::string> db_missing_fields;
  // Only with every setting present: the error of a plain TCP connection to host and port
  // (half a second at most); absent when it opened. "missing settings" in the error states.
  std::optional<std::string> db_connection_error;
  std::vector<std::string> default_schemas;
  fs::path ssot_data_dir;
  bool ssot_has_data = false;
};

// Reads the configuration without the cache and probes the port; blocks (run it off the
// interface thread).
ImportContext build_import_context(const fs::path& project_root);

struct SsotMetrics {
  long long tables = 0;
  long long columns = 0;
  long long domains = 0;  // distinct qualified enums
  long long ref_tables = 0;
};
// Counts the data rows of the store's sheet files (lines that are not "_meta" records; a line
// that is not JSON still counts as a table or column row). Missing files count 0.
SsotMetrics read_ssot_metrics(const fs::path& data_dir);

// Carries the import's progress to the job: "Import tables: public.users" as the stage, the
// item count against the stage's total. Safe to report from several threads.
class ImportProgressBridge : public jobs::JobProgressBridge {
 public:
  using JobProgressBridge::JobProgressBridge;
};

// The job: titles "Import failed" and "Import completed"; details, in order, "tables",
// "columns", "domains", "ref_tables", "excluded_tables", "ssot_dir". An import whose staged
// store has validation errors fails and leaves the store as it was.
jobs::JobResult run_import_job(const fs::path& project_root, jobs::JobEventSink& sink,
                               const std::vector<std::string>& schemas,
                               const std::vector<std::string>& ref_tables,
                               const std::vector<std::string>& exclude_tables, bool confirm_overwrite);

}  // namespace korvel::tui::screens
