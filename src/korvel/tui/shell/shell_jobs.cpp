/*
 * Runs the shell's two jobs as plain functions that report their steps to a JobEventSink and
 * return a JobResult. Validation parses the project, then validates it and sorts each finding into
 * errors or warnings by severity. Initialisation calls the storage initialiser and turns its
 * repair-required exception into a failed result, while other exceptions leave the function.
 */
#include "korvel/tui/shell/shell_jobs.hpp"

#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"

namespace korvel::tui::shell {

namespace fs = std::filesystem;

jobs::JobResult run_validate_ssot_job(const fs::path& project_root, jobs::JobEventSink& sink) {
  jobs::JobResult result;
  // Steps are numbered out of a total of 3: parse is 0, validate is 1 and finalize is 2.
  sink.progress("parse", 0, 3);
  model::Project project;
  try {
    project = logic::parse_project(project_root);
  } catch (const logic::ProjectParseError& error) {
    result.status = jobs::JobStatus::failure;
    result.title = "Validate failed";
    for (const logic::Diagnostic& diagnostic : error.diagnostics()) {
      result.errors.push_back(logic::format_compact(diagnostic));
    }
    // When the parse error carries no diagnostics, its what() text becomes the one error, so a
    // failed parse never reports an empty list.
    if (result.errors.empty()) result.errors.emplace_back(error.what());
    return result;
  }
  sink.progress("validate", 1, 3);
  std::vector<logic::ValidationError> findings = logic::validate_project(project, project_root);
  sink.progress("finalize", 2, 3);
  for (const logic::ValidationError& finding : findings) {
    std::string line;
    finding.append_compact(line);
    (finding.severity == logic::Severity::error ? result.errors : result.warnings).push_back(std::move(line));
  }
  // For example, no errors and 2 warnings give success, "Validate passed", errors_count 0 and
  // warnings_count 2.
  const bool failed = !result.errors.empty();
  result.status = failed ? jobs::JobStatus::failure : jobs::JobStatus::success;
  result.title = failed ? "Validate failed" : "Validate passed";
  result.details.set("errors_count", util::Json(static_cast<long long>(result.errors.size())));
  result.details.set("warnings_count", util::Json(static_cast<long long>(result.warnings.size())));
  return result;
}

jobs::JobResult run_init_project_job(const fs::path& project_root, storage::InitMode mode,
                                     const std::optional<std::string>& alembic_ini_path,
                                     jobs::JobEventSink& sink, bool project_existed) {
  const std::string mode_name(storage::init_mode_name(mode));
  jobs::JobResult result;
  sink.progress("init", 0, 2);
  try {
    storage::InitResult outcome = storage::initialize_project(project_root, mode, alembic_ini_path);
    // The result is rewritten only in create mode when `.korvel/` was absent beforehand; repair
    // and force outcomes pass through unchanged.
    if (!project_existed && outcome == storage::InitResult::already_initialized &&
        mode == storage::InitMode::create) {
      outcome = storage::InitResult::initialized;
    }
    sink.progress("finalize", 2, 2);
    result.status = jobs::JobStatus::success;
    result.title = "Init (" + mode_name + ") completed";
    result.details.set("mode", util::Json(mode_name));
    result.details.set("result", util::Json(std::string(storage::init_result_name(outcome))));
  } catch (const storage::InitRepairRequiredError& error) {
    sink.progress("finalize", 2, 2);
    result.status = jobs::JobStatus::failure;
    result.title = "Init (" + mode_name + ") failed";
    result.errors.emplace_back("Project has invalid init-managed files. Try repair or force.");
    for (const fs::path& path : error.invalid_paths()) result.errors.push_back(path.string());
  }
  return result;
}

}  // namespace korvel::tui::shell
