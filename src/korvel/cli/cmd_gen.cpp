#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/progress_reporter.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/generators/sqlalchemy/model_generator.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/util/files.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

int gen_models(const ParsedArgs& args, const fs::path& root) {
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);
  const auto& settings = loaded.config.generator.sqlalchemy;
  // Held from the read of the store to the switch of the models: they belong together.
  storage::ProjectLock lock(root);

  std::unique_ptr<Renderer> renderer = select_renderer(args.format(), args.no_color(), stderr);
  ProgressReporter reporter(args.format(), args.no_color(), stderr);
  ReporterGuard guard{reporter};

  print_line(stdout, "Parsing project structure...");
  model::Project project;
  try {
    project = logic::parse_project(root);
  } catch (const logic::ProjectParseError& error) {
    reporter.close();
    renderer->render_parsing_errors(error.diagnostics());
    return 1;
  }

  print_line(stdout, "Running semantic validation (SSOT)...");
  auto [errors, warnings] = run_ssot_validation(project, root, &reporter);
  bool live = reporter.has_live();
  if (live) reporter.finish("");
  renderer->render_ssot(errors, warnings, !live);
  if (!errors.empty()) return 1;

  std::vector<std::string> generation_warnings =
      generators::generate_models(root, project, settings, &reporter);
  reporter.close();
  for (const auto& w : generation_warnings) print_line(stderr, "Warning: " + w);
  print_line(stdout, "Models generated: " + settings.output_dir_under(root).string());
  return 0;
}

void declare_options(CommandSpec& level) {
  level.subcommand_dest = "gen_command";
  level.subcommand_help = "Generators";
  level.subcommands.push_back(command_level("models", "Generate SQLAlchemy models from JSONL"));
}

int run_gen(const ParsedArgs& args) {
  if (args.get_string("gen_command").value_or("") != "models") {
    print_line(stderr, "Error: Missing generator. Use 'korvel gen models'.");
    return 1;
  }
  const fs::path root = fs::current_path();
  if (!require_project_data(root)) return 1;
  return gen_models(args, root);
}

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
