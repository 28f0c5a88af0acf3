#pragma once

// The Codegen screen's context, its checks of the output directory and its job: the store
// parsed and checked, then the model package generated through the same call as `korvel gen
// models`, replacing the output directory or adding only new modules to it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvel/tui/jobs/job_runner.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

struct CodegenContext {
  bool not_initialized = false;
  std::optional<std::string> config_error;
  // The configured model output directory, resolved (".korvel/output/models" in the error states).
  fs::path output_dir;
  // The configured store directory, resolved (".korvel/data" in the error states).
  fs::path ssot_dir;
  bool ssot_has_data = false;
};

// Reads the configuration without the cache; blocks (run it off the interface thread).
CodegenContext build_codegen_context(const fs::path& project_root);

// Why generation could not write to `path`: "Path is not a directory", "Permission denied",
// "Parent directory does not exist", "Parent path is not a directory"; nothing when it can.
std::optional<std::string> validate_output_dir(const fs::path& path);
// Whether a regular file lies anywhere below `path` (empty subdirectories do not count).
bool has_output_files(const fs::path& path);

// The job: five progress steps ("load_config", "parse", "validate", "generate", "finalize"),
// titles "Codegen failed" and "Codegen completed". Success details, in order: "output_dir",
// "created_files", "skipped_files", "created_count", "skipped_count", "errors_count",
// "warnings_count", "overwrite".
jobs::JobResult run_codegen_job(const fs::path& project_root, const fs::path& output_dir, bool overwrite,
                                jobs::JobEventSink& sink);

}  // namespace korvel::tui::screens
