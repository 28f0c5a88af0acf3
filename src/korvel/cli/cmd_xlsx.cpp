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

fs::path under_root(const fs::path& root, const fs::path& path) {
  return path.is_relative() ? root / path : path;
}

void declare_options(CommandSpec& level) {
  level.options.push_back(
      flag_option({"--template"}, "Generate empty template file only (ignore JSONL data)"));
  level.options.push_back(text_option(
      {"--target"}, "Target XLSX format (google or yandex). Overrides config and key=value args."));
  level.options.push_back(
      text_option({"--xlsx-path"}, "Path to XLSX file. Overrides config and key=value args."));
  ArgSpec args;
  args.dest = "args";
  args.kind = ArgKind::list;
  args.help = "Additional arguments in format key=value (e.g., target=yandex, xlsx_path=file.xlsx)";
  level.positionals.push_back(std::move(args));
}

int run_xlsx(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  if (!fs::exists(storage::get_korvel_dir(root))) {
    print_line(stderr, k_not_initialized);
    return 1;
  }
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);
  const storage::KorvelToolConfig& config = loaded.config;
  storage::ProjectLock lock(root);

  const fs::path template_dir = under_root(root, config.template_config_dir());
  if (!fs::exists(template_dir)) {
    print_line(stderr, k_not_initialized);
    return 1;
  }

  const auto kv = sheets::parse_key_value_args(args.get_list("args"));
  const std::vector<std::string> valid(std::begin(storage::VALID_TARGETS), std::end(storage::VALID_TARGETS));
  const std::string target = sheets::resolve_xlsx_target(kv, config, valid, args.get_string("target"));

  fs::path output;
  if (auto option = args.get_string("xlsx_path"); option && !option->empty()) {
    output = *option;
  } else if (auto it = kv.find("xlsx_path"); it != kv.end() && !it->second.empty()) {
    output = it->second;
  } else {
    output = config.effective_xlsx_path();
  }
  output = under_root(root, output);
  if (output.has_parent_path()) fs::create_directories(output.parent_path());

  const auto mode = args.get_flag("template") ? sheets::XlsxBuildMode::template_only
                                              : sheets::XlsxBuildMode::template_and_data;
  bool populated = sheets::build_xlsx_workbook(root, template_dir, output, target, mode);
  print_line(stdout, std::string(populated ? "Template generated and populated: " : "Template generated: ") +
                         output.string() + " (target: " + target + ")");
  return 0;
}

constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
    {is_a<storage::ProjectLockedError>, FailureForm::as_is},
    {is_a<sheets::TemplateConfigError>, FailureForm::as_is},
    {is_a<sheets::XlsxTargetError>, FailureForm::as_is},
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
