/*
 * Implements `korvel gen models`. run_gen checks that the generator word is "models" and that
 * project data exists. gen_models then loads the config and builds a request whose callbacks print
 * step lines to standard output and render validation findings. It maps the outcome to an exit
 * status. The command entry gives the dispatcher the option declarations, the runner, the error
 * prefix and the known exception types.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/progress_reporter.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/generators/sqlalchemy/gen_models.hpp"
#include "korvel/generators/sqlalchemy/model_generator.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/project_lock.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

int gen_models(const ParsedArgs& args, const fs::path& root) {
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);

  std::unique_ptr<Renderer> renderer = select_renderer(args.format(), args.no_color(), stderr);
  ProgressReporter reporter(args.format(), args.no_color(), stderr);
  ReporterGuard guard{reporter};

  generators::GenModelsRequest request;
  request.project_root = root;
  request.settings = loaded.config.generator.sqlalchemy;
  request.progress = &reporter;
  request.on_step = [](generators::GenModelsStep step) {
    if (step == generators::GenModelsStep::parse) print_line(stdout, "Parsing project structure...");
    if (step == generators::GenModelsStep::validate)
      print_line(stdout, "Running semantic validation (SSOT)...");
  };
  // The live progress line is finished before findings print so the two do not mix; when it was
  // live, render_ssot is told not to show its own success line.
  request.on_findings = [&](const generators::GenModelsFindings& findings) {
    bool live = reporter.has_live();
    if (live) reporter.finish("");
    renderer->render_ssot(findings.errors, findings.warnings, !live);
  };
  generators::GenModelsOutcome outcome = generators::gen_models(request);
  // Closed before anything else prints, on the failure paths and the success path below alike.
  reporter.close();
  if (outcome.parse_issues) {
    renderer->render_parsing_errors(*outcome.parse_issues);
    return 1;
  }
  // A failed outcome ends with status 1 without printing warnings or the output directory.
  if (outcome.failed()) return 1;
  for (const auto& w : outcome.warnings) print_line(stderr, "Warning: " + w);
  print_line(stdout, "Models generated: " + outcome.output_dir.string());
  return 0;
}

void declare_options(CommandSpec& level) {
  level.subcommand_dest = "gen_command";
  level.subcommand_help = "Generators";
  level.subcommands.push_back(command_level("models", "Generate SQLAlchemy models from JSONL"));
}

int run_gen(const ParsedArgs& args) {
  // A missing subcommand reads as empty and fails the same way as an unknown one.
  if (args.get_string("gen_command").value_or("") != "models") {
    print_line(stderr, "Error: Missing generator. Use 'korvel gen models'.");
    return 1;
  }
  const fs::path root = fs::current_path();
  if (!require_project_data(root)) return 1;
  return gen_models(args, root);
}

// Each row pairs an exception type test with how its message is shown: config errors get the
// invalid-config form, and the lock, codegen and missing-file errors print as they are.
constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
    {is_a<storage::ProjectLockedError>, FailureForm::as_is},
    {is_a<generators::CodegenError>, FailureForm::as_is},
    {is_a<generators::CodegenFileNotFound>, FailureForm::as_is},
};

}  // namespace

extern const CommandEntry k_gen_command{"gen",
                                        "Generate code (e.g. SQLAlchemy models)",
                                        OutputOptions::shared,
                                        declare_options,
                                        run_gen,
                                        "Error generating models: ",
                                        k_failures};

}  // namespace korvel::cli
