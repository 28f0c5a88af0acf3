/*
 * Implements `korvel validate`. run_validate loads and checks the project store, with progress
 * lines on standard output and stages on standard error. It then reports the SSOT findings, or for
 * the db target compares the store with the database. Both report paths end the live progress
 * first, finishing it with a pass line when nothing was found so the renderer does not print its
 * own. They return 1 exactly when errors exist. Parse failures stop before either target.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/progress_reporter.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/db/db_target.hpp"
#include "korvel/logic/validate_store.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

// The checks already ran: what is left is closing the live progress and printing the findings.
int report_ssot(const logic::ValidateOutcome& outcome, Renderer& renderer, ProgressReporter& reporter) {
  bool show_success = true;
  if (reporter.has_live()) {
    // With a live display and no findings, the pass line goes to the reporter and show_success
    // becomes false so the renderer stays quiet; otherwise the display is finished with an empty
    // line.
    if (outcome.errors.empty() && outcome.warnings.empty()) {
      reporter.finish("Validation passed: No errors found.");
      show_success = false;
    } else {
      reporter.finish("");
    }
    // Closed here only when the display was live.
    reporter.close();
  }
  renderer.render_ssot(outcome.errors, outcome.warnings, show_success);
  return outcome.errors.empty() ? 0 : 1;
}

int validate_database(const fs::path& root, const model::Project& project, const ParsedArgs& args,
                      Renderer& renderer, ProgressReporter& reporter) {
  db::DbTargetRequest request;
  request.project_root = root;
  request.project = &project;
  // Absent when --max-dml-diffs is not given.
  request.max_dml_diffs = args.get_int("max_dml_diffs");
  // Each config warning is printed as a one-item list.
  request.config_warning = [](const std::string& message) { storage::print_config_warnings({{message}}); };
  request.message = [](std::string_view line) { print_line(stdout, line); };
  request.stages = &reporter;
  std::vector<logic::Diagnostic> diagnostics = db::validate_db_target(request).diagnostics;
  Diagnostics errors;
  Diagnostics warnings;
  Diagnostics infos;
  // Diagnostics are moved into the three lists by severity; after the loop the original vector
  // holds only moved-from entries.
  for (auto& diagnostic : diagnostics) {
    switch (diagnostic.severity) {
      case logic::Severity::error:
        errors.push_back(std::move(diagnostic));
        break;
      case logic::Severity::warning:
        warnings.push_back(std::move(diagnostic));
        break;
      case logic::Severity::info:
        infos.push_back(std::move(diagnostic));
        break;
    }
  }
  bool show_success = true;
  if (reporter.has_live()) {
    // Info diagnostics count as findings here too, so even a lone info suppresses the pass line.
    if (errors.empty() && warnings.empty() && infos.empty()) {
      reporter.finish("DB validation passed: SSOT and DB are consistent.");
      show_success = false;
    } else {
      reporter.finish("");
    }
  }
  // Unlike report_ssot, close runs here whether or not the display was live.
  reporter.close();
  renderer.render_db(infos, warnings, errors, show_success);
  return errors.empty() ? 0 : 1;
}

void declare_options(CommandSpec& level) {
  ArgSpec target = text_option({"--target"}, "Validation target (ssot or db)");
  target.choices = {"ssot", "db"};
  target.default_text = "ssot";
  level.options.push_back(std::move(target));
  ArgSpec max_diffs =
      text_option({"--max-dml-diffs"}, "Max number of DML diffs to print per table (overrides config)");
  max_diffs.kind = ArgKind::integer;
  level.options.push_back(std::move(max_diffs));
}

int run_validate(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  if (!require_project_data(root)) return 1;

  std::unique_ptr<Renderer> renderer = select_renderer(args.format(), args.no_color(), stderr);
  ProgressReporter reporter(args.format(), args.no_color(), stderr);
  ReporterGuard guard{reporter};
  // The target is trimmed and lowered, so " DB " selects the database check.
  const std::string target = util::py_lower(util::py_strip(args.get_string("target").value_or("ssot")));
  logic::ValidateRequest request;
  request.project_root = root;
  request.check = target == "ssot";
  request.progress.message = [](std::string_view line) { print_line(stdout, line); };
  request.progress.stages = &reporter;
  const logic::ValidateOutcome outcome = logic::validate_store(request);
  if (outcome.parse_issues) {
    reporter.close();
    renderer->render_parsing_errors(*outcome.parse_issues);
    return 1;
  }

  // The SSOT findings are reported when validate_store says it checked; otherwise a db target
  // reuses the project it loaded.
  if (outcome.checked) return report_ssot(outcome, *renderer, reporter);
  if (target == "db") return validate_database(root, outcome.project, args, *renderer, reporter);
  reporter.close();
  // Any other target reaches here only after the store was already loaded.
  print_line(stderr, "Error: Unknown target '" + target + "'. Use 'ssot' or 'db'.");
  return 1;
}

constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
};

}  // namespace

extern const CommandEntry k_validate_command{"validate",
                                             "Validate schema and rules",
                                             OutputOptions::shared,
                                             declare_options,
                                             run_validate,
                                             "Error validating project: ",
                                             k_failures};

}  // namespace korvel::cli
