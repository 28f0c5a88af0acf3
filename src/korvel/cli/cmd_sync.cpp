#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/dispatch.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/sheets/sync.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/util/bulk_heap.hpp"
#include "korvel/util/exit_arena.hpp"
#include "korvel/util/palette.hpp"
#include "korvel/util/table_filters.hpp"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

// Findings in their printed form, errors and warnings apart, in the order they are added.
struct FindingLines {
  std::string errors, warnings;
  std::size_t error_count = 0, warning_count = 0;

  // `other`'s lines after these.
  void append(const FindingLines& other) {
    errors += other.errors;
    warnings += other.warnings;
    error_count += other.error_count;
    warning_count += other.warning_count;
  }

  void add(const std::vector<logic::ValidationError>& findings) {
    for (const logic::ValidationError& finding : findings) {
      if (finding.severity == logic::Severity::error) {
        append(errors, finding);
        ++error_count;
      } else if (finding.severity == logic::Severity::warning) {
        append(warnings, finding);
        ++warning_count;
      }
    }
  }

 private:
  static void append(std::string& out, const logic::ValidationError& finding) {
    out += "  - ";
    finding.append_compact(out);
    out += '\n';
  }
};

// The title and the lines under it, in one write: a large project can have thousands of
// findings.
void print_finding_lines(const std::string& title, const std::string& lines) {
  std::string text = title;
  text += '\n';
  text += lines;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_findings(const std::string& title, const Diagnostics& findings) {
  std::string lines;
  for (const logic::Diagnostic& d : findings) {
    lines += "  - ";
    logic::append_compact(lines, d);
    lines += '\n';
  }
  print_finding_lines(title, lines);
}

std::optional<std::vector<std::string>> csv_option(const ParsedArgs& args, std::string_view dest) {
  std::optional<std::string> raw = args.get_string(dest);
  if (!raw) return std::nullopt;
  return util::parse_csv_list(raw);
}

void declare_options(CommandSpec& level) {
  level.options.push_back(
      text_option({"--xlsx-path"}, "Path to input XLSX file. Overrides config for current run."));
  level.options.push_back(text_option({"--include-tables"},
                                      "Comma-separated list of tables to include (table or schema.table)."));
  level.options.push_back(text_option({"--exclude-tables"},
                                      "Comma-separated list of tables to exclude (table or schema.table)."));
}

int run_sync(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  storage::ConfigLoadResult loaded = storage::load_config(root);
  storage::print_config_warnings(loaded.warnings);

  sheets::SyncRequest request;
  request.xlsx_path = args.get_string("xlsx_path") ? fs::path(*args.get_string("xlsx_path"))
                                                   : loaded.config.effective_xlsx_path();
  if (request.xlsx_path.is_relative()) request.xlsx_path = root / request.xlsx_path;
  request.project_root = root;
  request.include_tables = csv_option(args, "include_tables");
  request.exclude_tables = csv_option(args, "exclude_tables");
  request.config = std::move(loaded.config);
  if (util::exit_freeing() == util::ExitFreeing::leave_to_exit) {
    // The process ends when the command does: its heap is set for building much at once.
    util::tune_heap_for_bulk_work();
    request.limits.warm_heap = true;
  }
  // The new store and its findings may be left to the end of the process, which comes as soon
  // as they are printed, instead of being freed piece by piece.
  util::LeftToExit<sheets::SyncOutcome> outcome;
  // A large store has thousands of findings: each batch is put in printed form on the thread
  // that made it, while the other rules run and the files are written.
  util::LeftToExit<std::array<FindingLines, sheets::k_sync_finding_batches>> by_batch;
  request.on_findings = [&](std::size_t batch, const std::vector<logic::ValidationError>& found) {
    (*by_batch)[batch].add(found);
  };
  *outcome = sheets::sync_workbook(std::move(request));

  print_line(stdout, "Data synced to " + outcome->data_dir.string());
  print_line(stdout, "Validating project structure...");
  if (outcome->parse_issues) {
    const Diagnostics& issues = *outcome->parse_issues;
    print_findings("Validation failed: " + std::to_string(issues.size()) + " parsing error(s) found:",
                   issues);
    return 1;
  }
  FindingLines lines;
  for (const FindingLines& batch_lines : *by_batch) lines.append(batch_lines);
  if (lines.error_count) {
    print_finding_lines("Validation failed: " + std::to_string(lines.error_count) + " error(s) found:",
                        lines.errors);
  }
  if (lines.warning_count) {
    print_finding_lines("Validation warnings: " + std::to_string(lines.warning_count) + " found:",
                        lines.warnings);
  }
  if (lines.error_count) return 1;

  std::unique_ptr<Renderer> renderer = select_renderer(args.format(), args.no_color(), stderr);
  renderer->render_message("Validation passed successfully.", util::cli_style("status.success"));
  return 0;
}

constexpr KnownFailure k_failures[] = {
    {is_a<storage::ConfigError>, FailureForm::invalid_config},
    {is_a<storage::ProjectLockedError>, FailureForm::as_is},
    {is_a<sheets::WorkbookNotFoundError>, FailureForm::as_is},
};

}  // namespace

extern const CommandEntry k_sync_command{"sync",
                                         "Sync XLSX changes to JSONL",
                                         OutputOptions::shared,
                                         declare_options,
                                         run_sync,
                                         "Error syncing data: ",
                                         k_failures};

}  // namespace korvel::cli
