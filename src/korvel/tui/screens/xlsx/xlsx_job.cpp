/*
 * Runs the XLSX generation job: it loads the project configuration, fails early when the template
 * directory is missing, then asks the sheets module to write the workbook, either as a template
 * alone or as a template filled from the store, and turns the outcome into a JobResult. Progress
 * steps and output lines go to the job's event sink as the job goes. When filling is asked for but
 * nothing is filled, one warning is added, whether the check beforehand or the writer's outcome
 * shows it. validate_output_path is a separate check that the screen makes before it starts the
 * job.
 */
#include "korvel/tui/screens/xlsx/xlsx_job.hpp"

#include <unistd.h>

#include <system_error>

#include "korvel/sheets/template_generator.hpp"
#include "korvel/sheets/xlsx_command.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/support/screen_helpers.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

namespace {

// This text is both an output line and the result's only possible warning, and the screen's
// summary turns any warning into "Populate: skipped".
constexpr std::string_view k_skipped_warning =
    "SSOT data directory is empty or missing; populate step was skipped.";

// A failure result carries only the path and mode in its details, and the message becomes its
// single error, which the screen shows through first_error.
jobs::JobResult generation_failed(const fs::path& output_path, std::string_view mode, std::string error) {
  jobs::JobResult result;
  result.status = jobs::JobStatus::failure;
  result.title = "XLSX generation failed";
  result.errors.push_back(std::move(error));
  result.details.set("output_path", util::Json(output_path.string()));
  result.details.set("mode", util::Json(mode));
  return result;
}

// Sheet files of the store that hold anything: the sheets the workbook was filled with.
long long populated_sheet_count(const fs::path& data_dir) {
  // A directory that cannot be opened counts as zero. Only regular *.jsonl files with a nonzero
  // size count: a.jsonl (120 bytes), b.jsonl (0 bytes) and notes.txt give 1. A failing size lookup
  // sets ec, so that file is skipped.
  long long count = 0;
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return 0;
  for (const fs::directory_entry& entry : it) {
    if (!entry.is_regular_file(ec) || entry.path().extension() != ".jsonl") continue;
    if (entry.file_size(ec) > 0 && !ec) ++count;
  }
  return count;
}

}  // namespace

std::optional<std::string> validate_output_path(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name such as "schema.xlsx" has an empty parent, so the current working directory is
  // checked instead.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  // With an error_code, exists() reads a failing lookup as false, so a parent that cannot be
  // examined also reports "does not exist".
  if (!fs::exists(parent, ec)) return "Parent directory does not exist";
  if (!fs::is_directory(parent, ec)) return "Parent path is not a directory";
  // access() checks write permission on the directory for the process's real user id. The file
  // itself is not checked, so an existing file passes.
  if (::access(parent.c_str(), W_OK) != 0) return "Permission denied";
  return std::nullopt;
}

jobs::JobResult run_xlsx_job(std::string_view target, const fs::path& output_path, std::string_view mode,
                             const fs::path& project_root, jobs::JobEventSink& sink) {
  // Four progress steps: config, template, populate (reported only when the store has data), and
  // finalize.
  sink.progress("load_config", 0, 4);
  storage::ConfigLoadResult loaded = storage::load_config(project_root, false);
  const fs::path template_dir = support::resolve_path(project_root, loaded.config.template_config_dir());
  std::error_code ec;
  // The template directory is the test of whether the project is initialised, and a missing one
  // fails before anything is written.
  if (!fs::is_directory(template_dir, ec)) {
    return generation_failed(output_path, mode, "Project not initialized. Run 'korvel init' first.");
  }
  const fs::path data_dir = support::resolve_path(project_root, loaded.config.ssot().data_dir);

  sink.stdout("Target: " + std::string(target));
  sink.stdout("Output: " + output_path.string());
  sink.progress("generate_template", 1, 4);
  // Only the exact string "template+populate" fills the workbook, and any other mode writes the
  // template alone.
  const bool populate = mode == MODE_TEMPLATE_POPULATE;
  std::vector<std::string> warnings;
  if (populate) {
    // The store is asked up front only to report the skip early; the writer's own outcome is
    // checked again after the write.
    if (sheets::store_has_data(project_root)) {
      sink.progress("populate", 2, 4);
      sink.stdout("Populating sheets from JSONL files...");
    } else {
      sink.stdout(std::string(k_skipped_warning));
      warnings.emplace_back(k_skipped_warning);
    }
  }

  sheets::XlsxRequest request;
  request.project_root = project_root;
  request.config = std::move(loaded.config);
  request.target = std::string(target);
  request.xlsx_path = output_path.string();
  request.mode = populate ? sheets::XlsxBuildMode::template_and_data : sheets::XlsxBuildMode::template_only;
  sheets::XlsxOutcome outcome;
  // Only TemplateConfigError becomes a failure result; any other exception propagates out of the
  // job.
  try {
    outcome = sheets::write_xlsx_workbook(request);
  } catch (const sheets::TemplateConfigError& error) {
    return generation_failed(output_path, mode, error.what());
  }
  // The writer may fill nothing even when the check above saw data. The warning is added here in
  // that case, and warnings.empty() keeps it from appearing twice.
  if (populate && !outcome.populated && warnings.empty()) {
    sink.stdout(std::string(k_skipped_warning));
    warnings.emplace_back(k_skipped_warning);
  }

  sink.progress("finalize", 4, 4);
  sink.stdout("Template generated");
  jobs::JobResult result;
  result.status = jobs::JobStatus::success;
  result.title = "XLSX generated";
  result.warnings = std::move(warnings);
  // The reported path and target come from the writer's outcome rather than from the request.
  result.details.set("output_path", util::Json(outcome.output.string()));
  result.details.set("mode", util::Json(mode));
  result.details.set("target", util::Json(outcome.target));
  result.details.set("populate_skipped", util::Json(populate && !outcome.populated));
  // populated_sheets counts the store's non-empty JSONL files, not sheets that the writer reports,
  // and it is 0 whenever nothing was populated.
  result.details.set("populated_sheets",
                     util::Json(outcome.populated ? populated_sheet_count(data_dir) : 0LL));
  return result;
}

}  // namespace korvel::tui::screens
