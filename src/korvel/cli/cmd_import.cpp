/*
 * Implements `korvel import`. run_import turns the comma-separated options and the overwrite flag
 * into an import request with the loaded database settings. It passes a terminal prompt as the
 * callback for continuing past validation errors. render_import_result prints warnings and
 * failures through a renderer on the error stream and the success line through one on the output
 * stream. It returns the result's own exit code in both cases.
 */
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/db/import.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/palette.hpp"
#include "korvel/util/table_filters.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::cli {

namespace {

namespace fs = std::filesystem;

// Asks on the terminal only; end of input or anything but "y"/"yes" is a no.
bool confirm_on_terminal(const std::vector<logic::Diagnostic>& /*diagnostics*/) {
  // When standard input is not a terminal, no prompt is printed and the answer is no.
  if (!::isatty(STDIN_FILENO)) return false;
  std::fputs("Validation errors found. Continue import? [y/N] ", stdout);
  std::fflush(stdout);
  std::string answer;
  int c;
  bool any = false;
  // Reads one line byte by byte. The newline is not kept, and a line ended by end of input still
  // counts as an answer.
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    answer.push_back(static_cast<char>(c));
  }
  // End of input before any byte means no answer at all, so it is a no; an empty line fails the
  // comparison below instead.
  if (!any) return false;
  // Surrounding whitespace and case are ignored, so " Yes" becomes "yes" and is accepted.
  std::string normalized = util::py_lower(util::py_strip(answer));
  return normalized == "y" || normalized == "yes";
}

}  // namespace

// Prints the result of an import (warnings and failures on standard error, the success line on
// standard output) and returns its exit status.
int render_import_result(const db::ImportResult& result, std::string_view format_choice, bool no_color,
                         std::FILE* out_stream, std::FILE* err_stream) {
  std::unique_ptr<Renderer> out = select_renderer(format_choice, no_color, out_stream);
  std::unique_ptr<Renderer> err = select_renderer(format_choice, no_color, err_stream);
  for (const auto& warning : result.warnings) err->render_message("Warning: " + warning);
  if (result.ok()) {
    out->render_message("Import completed: SSOT data updated.", util::cli_style("status.success"));
    return result.exit_code();
  }
  // Only error-severity diagnostics are shown when there are any. Otherwise all diagnostics are
  // shown, and a bare message appears when there are none at all.
  Diagnostics errors;
  for (const auto& diagnostic : result.diagnostics) {
    if (diagnostic.severity == logic::Severity::error) errors.push_back(diagnostic);
  }
  if (!errors.empty()) {
    err->render_errors("Import failed", errors);
  } else if (!result.diagnostics.empty()) {
    err->render_errors("Import failed", result.diagnostics);
  } else {
    err->render_message("Import failed.");
  }
  return result.exit_code();
}

namespace {

void declare_options(CommandSpec& level) {
  level.options.push_back(text_option(
      {"--schemas"}, "Comma-separated list of schemas to import (overrides database.import_schemas)."));
  level.options.push_back(
      text_option({"--ref-tables"}, "Comma-separated list of reference tables to import (DML)."));
  level.options.push_back(text_option({"--exclude-tables"},
                                      "Comma-separated list of tables to exclude (table or schema.table)."));
  level.options.push_back(
      flag_option({"--confirm-overwrite"}, "Allow replacing existing JSONL in .korvel/data."));
}

int run_import(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  print_line(stdout, "Importing schema from database...");
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);
  db::ImportRequest request;
  request.project_root = root;
  request.db = loaded.config.db();
  // Options are read by destination name, with underscores where the declared flags have dashes.
  request.schemas = util::parse_csv_list(args.get_string("schemas"));
  request.ref_tables = util::parse_csv_list(args.get_string("ref_tables"));
  request.exclude_tables = util::parse_csv_list(args.get_string("exclude_tables"));
  request.confirm_overwrite = args.get_flag("confirm_overwrite");
  // The prompt above serves as the callback and ignores the diagnostics it is given.
  request.confirm_validation_errors = confirm_on_terminal;
  db::ImportResult result = db::run_import(request);
  return render_import_result(result, args.format(), args.no_color(), stdout, stderr);
}

constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
};

}  // namespace

extern const CommandEntry k_import_command{
    "import",  "Import schema from database", OutputOptions::shared, declare_options, run_import, "Error: ",
    k_failures};

}  // namespace korvel::cli
