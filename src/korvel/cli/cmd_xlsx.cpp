/*
 * Registers the "xlsx" command, which builds the schema workbook for the project in the current
 * directory. The handler checks the project directory, loads the config and prints its warnings.
 * It then packs the config, the key=value positionals and the --target, --xlsx-path and --template
 * options into an XlsxRequest for write_xlsx_workbook, and reports the written path and target.
 * Errors that escape it go through the failure table: config errors take the invalid-config form,
 * the other listed types are shown as they are, and anything else gets the "Error generating XLSX:
 * " prefix.
 */
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/sheets/template_generator.hpp"
#include "korvel/sheets/xlsx_command.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/storage/template_config.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_not_initialized = "Error: Project not initialized. Run 'korvel init' first.";

void declare_options(CommandSpec& level) {
  level.options.push_back(
      flag_option({"--template"}, "Generate empty template file only (ignore JSONL data)"));
  level.options.push_back(text_option(
      {"--target"}, "Target XLSX format (google or yandex). Overrides config and key=value args."));
  level.options.push_back(
      text_option({"--xlsx-path"}, "Path to XLSX file. Overrides config and key=value args."));
  // Every remaining word is collected in the list kept under "args", which run_xlsx passes on
  // unchanged as the request's key_values.
  ArgSpec args;
  args.dest = "args";
  args.kind = ArgKind::list;
  args.help = "Additional arguments in format key=value (e.g., target=yandex, xlsx_path=file.xlsx)";
  level.positionals.push_back(std::move(args));
}

int run_xlsx(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  // Only the .korvel directory is checked, so this command does not require synced data; a missing
  // one exits with 1.
  if (!fs::exists(storage::get_korvel_dir(root))) {
    print_line(stderr, k_not_initialized);
    return 1;
  }
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);
  sheets::XlsxRequest request;
  request.project_root = root;
  request.config = std::move(loaded.config);
  request.key_values = args.get_list("args");
  request.target = args.get_string("target");
  request.xlsx_path = args.get_string("xlsx_path");
  request.mode = args.get_flag("template") ? sheets::XlsxBuildMode::template_only
                                           : sheets::XlsxBuildMode::template_and_data;
  const sheets::XlsxOutcome outcome = sheets::write_xlsx_workbook(request);
  // The message follows outcome.populated, not the requested mode.
  print_line(stdout,
             std::string(outcome.populated ? "Template generated and populated: " : "Template generated: ") +
                 outcome.output.string() + " (target: " + outcome.target + ")");
  return 0;
}

// report_failure tries these in order and the first dynamic_cast match wins, so a subclass placed
// after its base would never be reached.
constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
    {is_a<storage::ProjectLockedError>, FailureForm::as_is},
    {is_a<sheets::TemplateConfigError>, FailureForm::as_is},
    {is_a<sheets::XlsxTargetError>, FailureForm::as_is},
    {is_a<sheets::ProjectNotInitializedError>, FailureForm::as_is},
};

}  // namespace

extern const CommandEntry k_xlsx_command{"xlsx",
                                         "Generate or update schema XLSX",
                                         OutputOptions::shared,
                                         declare_options,
                                         run_xlsx,
                                         "Error generating XLSX: ",
                                         k_failures};

}  // namespace korvel::cli
