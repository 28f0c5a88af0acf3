/*
 * Turns an import result into terminal UI lines: warnings and errors go to stderr, other findings
 * to stdout, and the errors are kept again as failure lines whenever the exit code is nonzero.
 */
#include "korvel/db/import_presenters.hpp"

namespace korvel::db {

TuiImportRender adapt_import_result_for_tui(const ImportResult& result) {
  TuiImportRender render;
  std::vector<std::string> errors;
  for (const auto& warning : result.warnings) render.stderr_lines.push_back("Warning: " + warning);
  for (const auto& diagnostic : result.diagnostics) {
    if (diagnostic.severity == logic::Severity::error) {
      errors.push_back(logic::format_compact(diagnostic));
    } else {
      render.stdout_lines.push_back(logic::format_compact(diagnostic));
    }
  }
  // Errors are appended after every warning, so warnings always come first on stderr.
  render.stderr_lines.insert(render.stderr_lines.end(), errors.begin(), errors.end());
  if (result.exit_code() != 0) render.failure_errors = std::move(errors);
  return render;
}

}  // namespace korvel::db
