/*
 * Prepares and runs SQLAlchemy model generation for the codegen screen. build_codegen_context
 * works out the output and data folders, falling back to defaults when the project is not set up
 * or its config fails to load. validate_output_dir and has_output_files check a chosen folder
 * before a run. run_codegen_job is the job body: it reports five progress steps while gen_models
 * runs and turns the outcome into a JobResult whose details carry counts and file lists.
 */
#include "korvel/tui/screens/codegen/codegen_job.hpp"

#include <unistd.h>

#include <exception>
#include <system_error>

#include "korvel/generators/sqlalchemy/gen_models.hpp"
#include "korvel/generators/sqlalchemy/model_generator.hpp"
#include "korvel/logic/diagnostics.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/util/json.hpp"

namespace korvel::tui::screens {

namespace {

// Progress total; the steps reported are load_config 0, parse 1, validate 2, generate 3 and
// finalize 5, so 4 never appears.
constexpr std::int64_t k_steps = 5;

// Needs both write and search permission, as creating entries in a directory requires.
bool writable(const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; }

// Each failed result carries output_dir and zero counts, so screens can read those details
// whatever went wrong.
jobs::JobResult failure(const fs::path& output_dir, std::vector<std::string> errors,
                        std::vector<std::string> warnings = {}) {
  jobs::JobResult result;
  result.status = jobs::JobStatus::failure;
  result.title = "Codegen failed";
  result.errors = std::move(errors);
  result.warnings = std::move(warnings);
  result.details.set("output_dir", output_dir.string());
  result.details.set("created_count", 0);
  result.details.set("skipped_count", 0);
  return result;
}

std::vector<std::string> compact_lines(const std::vector<logic::Diagnostic>& diagnostics) {
  std::vector<std::string> lines;
  lines.reserve(diagnostics.size());
  for (const logic::Diagnostic& d : diagnostics) lines.push_back(logic::format_compact(d));
  return lines;
}

util::JsonArray text_array(const std::vector<std::string>& items) {
  util::JsonArray array;
  for (const std::string& item : items) array.emplace_back(item);
  return array;
}

}  // namespace

CodegenContext build_codegen_context(const fs::path& project_root) {
  CodegenContext context;
  // These defaults stand when .korvel is missing or the config cannot be loaded.
  context.output_dir = project_root / ".korvel" / "output" / "models";
  context.ssot_dir = project_root / ".korvel" / "data";
  if (!fs::is_directory(project_root / ".korvel")) {
    context.not_initialized = true;
    return context;
  }
  try {
    // A ConfigError keeps the defaults and records its message; any other exception propagates.
    storage::ConfigLoadResult loaded = storage::load_config(project_root, false);
    context.output_dir = loaded.config.generator.sqlalchemy.output_dir_under(project_root);
    context.ssot_dir = support::resolve_path(project_root, loaded.config.paths.ssot_data_dir);
  } catch (const storage::ConfigError& error) {
    context.config_error = error.what();
  }
  // Checked also after a config error, against the default data folder; skipped only when the
  // project is not initialized.
  context.ssot_has_data = support::has_ssot_data(context.ssot_dir);
  return context;
}

std::optional<std::string> validate_output_dir(const fs::path& path) {
  std::error_code error;
  // With error codes a status that cannot be read counts as not existing, so such a path is judged
  // by its parent instead.
  if (fs::exists(path, error)) {
    if (!fs::is_directory(path, error)) return "Path is not a directory";
    if (!writable(path)) return "Permission denied";
    return std::nullopt;
  }
  // A bare name such as "models" has no parent and is checked against the current directory.
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (!fs::exists(parent, error)) return "Parent directory does not exist";
  if (!fs::is_directory(parent, error)) return "Parent path is not a directory";
  if (!writable(parent)) return "Permission denied";
  return std::nullopt;
}

bool has_output_files(const fs::path& path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) return false;
  // Stops at the first regular file; an iteration error ends the walk and counts as no files
  // found.
  for (fs::recursive_directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) return true;
  }
  return false;
}

jobs::JobResult run_codegen_job(const fs::path& project_root, const fs::path& output_dir, bool overwrite,
                                jobs::JobEventSink& sink) {
  sink.progress("load_config", 0, k_steps);
  // Not caught here: a config failure propagates to the runner, which turns it into a failed
  // result carrying the error text.
  storage::ConfigLoadResult loaded = storage::load_config(project_root, false);
  for (const storage::ConfigWarning& warning : loaded.warnings) sink.stdout("Warning: " + warning.message);
  const fs::path ssot_dir = support::resolve_path(project_root, loaded.config.paths.ssot_data_dir);
  // Fails before gen_models runs, so no step beyond load_config is reported.
  if (!support::has_ssot_data(ssot_dir)) {
    return failure(output_dir,
                   {"SSOT data not found in " + ssot_dir.string() + ". Run sync before code generation."});
  }

  generators::GenModelsRequest request;
  request.project_root = project_root;
  request.settings = loaded.config.generator.sqlalchemy;
  request.output_dir = output_dir;
  // `overwrite` picks between replacing and keeping existing model files.
  request.existing = overwrite ? generators::ExistingModels::replace : generators::ExistingModels::keep;
  // Captures the sink and output_dir by reference; it is called only during gen_models below,
  // while both are still alive.
  request.on_step = [&](generators::GenModelsStep step) {
    switch (step) {
      case generators::GenModelsStep::parse:
        sink.stdout("Parsing project structure...");
        sink.progress("parse", 1, k_steps);
        break;
      case generators::GenModelsStep::validate:
        sink.stdout("Running semantic validation (SSOT)...");
        sink.progress("validate", 2, k_steps);
        break;
      case generators::GenModelsStep::generate:
        sink.stdout("Output dir: " + output_dir.string());
        sink.stdout(std::string("Overwrite existing: ") + (overwrite ? "yes" : "no"));
        sink.progress("generate", 3, k_steps);
        break;
    }
  };
  generators::GenModelsOutcome outcome;
  try {
    outcome = generators::gen_models(request);
  } catch (const generators::CodegenError& error) {
    return failure(output_dir, {error.what()});
  } catch (const generators::CodegenFileNotFound& error) {
    return failure(output_dir, {error.what()});
  }

  // Parse issues win: when present, only they become errors and the findings' errors are left out;
  // warnings come from the findings either way.
  if (outcome.parse_issues || !outcome.findings.errors.empty()) {
    std::vector<std::string> errors =
        outcome.parse_issues ? compact_lines(*outcome.parse_issues) : compact_lines(outcome.findings.errors);
    std::vector<std::string> warnings = compact_lines(outcome.findings.warnings);
    jobs::JobResult result = failure(output_dir, errors, warnings);
    result.details.set("errors_count", static_cast<long long>(errors.size()));
    result.details.set("warnings_count", static_cast<long long>(warnings.size()));
    return result;
  }

  std::vector<std::string> warnings = compact_lines(outcome.findings.warnings);
  // Merged in order: the compact finding warnings, then the generator's own, then one line for
  // skipped files. Example: two skipped files add "Skipped 2 existing file(s) because
  // overwrite=false."
  warnings.insert(warnings.end(), outcome.warnings.begin(), outcome.warnings.end());
  if (!outcome.skipped_files.empty()) {
    warnings.push_back("Skipped " + std::to_string(outcome.skipped_files.size()) +
                       " existing file(s) because overwrite=false.");
  }
  // Step 5 of 5, so the bar reaches 100 percent only on success.
  sink.progress("finalize", k_steps, k_steps);
  sink.stdout("Created files: " + std::to_string(outcome.created_files.size()));
  sink.stdout("Skipped files: " + std::to_string(outcome.skipped_files.size()));

  jobs::JobResult result;
  result.status = jobs::JobStatus::success;
  result.title = "Codegen completed";
  result.details.set("output_dir", output_dir.string());
  result.details.set("created_files", text_array(outcome.created_files));
  result.details.set("skipped_files", text_array(outcome.skipped_files));
  result.details.set("created_count", static_cast<long long>(outcome.created_files.size()));
  result.details.set("skipped_count", static_cast<long long>(outcome.skipped_files.size()));
  result.details.set("errors_count", 0);
  // Counts the merged list, the skipped-files line included.
  result.details.set("warnings_count", static_cast<long long>(warnings.size()));
  result.details.set("overwrite", overwrite);
  result.warnings = std::move(warnings);
  return result;
}

}  // namespace korvel::tui::screens
