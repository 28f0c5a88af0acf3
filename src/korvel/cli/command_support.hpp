#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string_view>

#include "korvel/cli/progress_reporter.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/model/records.hpp"

namespace korvel::cli {

// Writes the text and a line feed, flushed at once so that status lines and progress on the
// two streams keep their order.
void print_line(std::FILE* stream, std::string_view text);

// "Error: another korvel command is changing this project".
void print_project_locked(const std::exception& error);

// Whether the directory holds at least one "*.jsonl" sheet file.
bool has_jsonl_file(const std::filesystem::path& data_dir);

// The preconditions of the commands that read the store: ".korvel" and ".korvel/data" exist
// ("Error: Project not initialized. Run 'korvel init' first.") and the data directory holds a
// sheet file ("Error: No data found. Run 'korvel sync' first."). Prints the error and returns
// false when one fails.
bool require_project_data(const std::filesystem::path& root);

// The SSOT findings of `validate_project` as diagnostics, split by severity.
using SsotFindings = logic::FindingsBySeverity;
SsotFindings run_ssot_validation(const model::Project& project, const std::filesystem::path& root,
                                 util::ProgressSink* progress);

// Closes the reporter on every way out of a command.
struct ReporterGuard {
  ProgressReporter& reporter;
  ~ReporterGuard() { reporter.close(); }
};

}  // namespace korvel::cli
