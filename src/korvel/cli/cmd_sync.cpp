#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "korvel/cli/command_support.hpp"
#include "korvel/cli/commands.hpp"
#include "korvel/cli/renderers.hpp"
#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/util/bulk_heap.hpp"
#include "korvel/util/exit_arena.hpp"
#include "korvel/util/palette.hpp"
#include "korvel/util/table_filters.hpp"
#include "korvel/sheets/sync.hpp"
#include "korvel/sheets/template_generator.hpp"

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

}  // namespace

int cmd_sync(const ParsedArgs& args) {
  const fs::path root = fs::current_path();
  try {
    storage::ConfigLoadResult loaded = storage::load_config(root);
    storage::print_config_warnings(loaded.warnings);
    // Held until the command returns: the workbook read and the store written belong together.
    storage::ProjectLock lock(root);

    fs::path xlsx_path = args.get_string("xlsx_path") ? fs::path(*args.get_string("xlsx_path"))
                                                      : loaded.config.effective_xlsx_path();
    if (xlsx_path.is_relative()) xlsx_path = root / xlsx_path;
    std::error_code ec;
    if (!fs::exists(xlsx_path, ec)) {
      print_line(stderr, "Error: XLSX not found at " + xlsx_path.string() + ". Run 'korvel xlsx --xlsx-path " +
                             xlsx_path.string() + "' first (or update .korvel/config.toml).");
      return 1;
    }

    const fs::path data_dir = storage::get_data_dir(root);
    fs::create_directories(data_dir);
    sheets::SyncRequest request;
    request.xlsx_path = xlsx_path;
    request.project_root = root;
    request.include_tables = csv_option(args, "include_tables");
    request.exclude_tables = csv_option(args, "exclude_tables");
    request.config = loaded.config;
    if (util::exit_freeing() == util::ExitFreeing::leave_to_exit) {
      // The process ends when the command does: its heap is set for building much at once.
      util::tune_heap_for_bulk_work();
      request.limits.warm_heap = true;
    }
    // The new store is parsed for validation from the rows being written, on a worker thread,
    // rather than read back. Once every sheet is built, the project's records are checked on
    // another thread while the files are written and switched in; only the check of the
    // reference sheet files waits for the switch.
    logic::ProjectParseJob parse_job(root);
    request.take_rows = [&](const std::string& sheet_id, std::vector<util::JsonObject> rows, std::size_t first)
        -> const std::vector<util::JsonObject>& { return parse_job.add(sheet_id, std::move(rows), first); };
    // The project and its findings may be left to the end of the process, which comes as soon
    // as they are printed, instead of being freed piece by piece.
    util::LeftToExit<model::Project> project;
    util::LeftToExit<FindingLines> lines;
    std::exception_ptr check_error;
    std::thread check;
    struct JoinOnExit {
      std::thread& thread;
      ~JoinOnExit() {
        if (thread.joinable()) thread.join();
      }
    } join_check{check};
    auto check_records = [&] {
      try {
        *project = parse_job.finish();
        // Each rule's findings are put in their printed form on the thread that ran the rule.
        std::array<FindingLines, logic::k_record_rule_count> by_rule;
        logic::validate_project_records(*project, root,
                                        [&](std::size_t rule, std::vector<logic::ValidationError> found) {
                                          by_rule[rule].add(found);
                                          util::leave_to_exit(std::move(found));
                                        });
        for (const FindingLines& rule_lines : by_rule) lines->append(rule_lines);
      } catch (...) {
        check_error = std::current_exception();
      }
    };
    request.rows_done = [&] { check = std::thread(check_records); };
    sheets::read_all_sheets(request);

    print_line(stdout, "Data synced to " + data_dir.string());
    print_line(stdout, "Validating project structure...");

    if (check.joinable()) {
      check.join();
    } else {
      check_records();
    }
    util::leave_to_exit(parse_job.take_rows());
    if (check_error) {
      try {
        std::rethrow_exception(check_error);
      } catch (const logic::ProjectParseError& error) {
        Diagnostics issues = error.diagnostics();
        print_findings("Validation failed: " + std::to_string(issues.size()) + " parsing error(s) found:", issues);
        return 1;
      }
    }
    std::vector<logic::ValidationError> ref_findings = logic::validate_ref_sheets(*project, root);
    lines->add(ref_findings);
    util::leave_to_exit(std::move(ref_findings));
    if (lines->error_count) {
      print_finding_lines("Validation failed: " + std::to_string(lines->error_count) + " error(s) found:",
                          lines->errors);
    }
    if (lines->warning_count) {
      print_finding_lines("Validation warnings: " + std::to_string(lines->warning_count) + " found:",
                          lines->warnings);
    }
    if (lines->error_count) return 1;

    std::unique_ptr<Renderer> renderer = select_renderer(args.format(), args.no_color(), stderr);
    renderer->render_message("Validation passed successfully.", util::cli_style("status.success"));
    return 0;
  } catch (const storage::ConfigError& error) {
    print_line(stderr, "Error: Invalid config: " + error.format_for_cli());
    return 2;
  } catch (const storage::ProjectLockedError& error) {
    print_project_locked(error);
    return 1;
  } catch (const std::exception& error) {
    print_line(stderr, std::string("Error syncing data: ") + error.what());
    return 1;
  }
}

}  // namespace korvel::cli
