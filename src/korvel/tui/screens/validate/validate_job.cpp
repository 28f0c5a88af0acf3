/*
 * Turns one validation run into a JobResult: the project is parsed, then either the store checks
 * or the database check runs, and each finding becomes one text line. A parse failure returns a
 * failure result at once. Otherwise every line goes into the "diagnostics" detail, errors and
 * warnings also into their own lists, and infos are only counted. Progress reaches the sink
 * through a ValidateProgressBridge, with a "parse" step before the checks and a "finalize" step
 * after them.
 */
#include "korvel/tui/screens/validate/validate_job.hpp"

#include <algorithm>
#include <vector>

#include "korvel/db/db_target.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/tui/screens/common/job_screen.hpp"

namespace korvel::tui::screens {

namespace {

std::string_view severity_icon(logic::Severity severity) {
  switch (severity) {
    case logic::Severity::error:
      return "✗";
    case logic::Severity::warning:
      return "⚠";
    case logic::Severity::info:
      return "i";
  }
  // Reached only for a severity value outside the three cases.
  return "-";
}

// Absent and empty text are treated the same, so an empty column adds no ":" part.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

util::Json lines_json(const std::vector<std::string>& lines) {
  util::JsonArray array;
  array.reserve(lines.size());
  for (const std::string& line : lines) array.emplace_back(line);
  return util::Json(std::move(array));
}

// The error and warning counts are read from the result's lists, so those must be filled before
// this is called.
void set_counts(jobs::JobResult& result, std::string_view target, std::size_t infos,
                const std::vector<std::string>& diagnostics) {
  result.details.set("target", util::Json(target));
  result.details.set("errors_count", util::Json(static_cast<long long>(result.errors.size())));
  result.details.set("warnings_count", util::Json(static_cast<long long>(result.warnings.size())));
  result.details.set("infos_count", util::Json(static_cast<long long>(infos)));
  result.details.set("diagnostics", lines_json(diagnostics));
}

}  // namespace

// When a sheet is set, the table, constraint and key are left out; a row number without a column
// gives "tables.jsonl:12". Without a sheet, the parts that are set are joined by single spaces.
std::string format_location(const std::optional<logic::DiagnosticSource>& source) {
  if (!source) return {};
  if (has_text(source->sheet_id)) {
    std::string text = *source->sheet_id + ".jsonl";
    if (source->row_number) text += ":" + std::to_string(*source->row_number);
    if (has_text(source->column)) text += ":" + *source->column;
    return text;
  }
  std::vector<std::string> parts;
  if (has_text(source->table)) parts.push_back(*source->table);
  if (has_text(source->column)) parts.push_back("column=" + *source->column);
  if (has_text(source->constraint)) parts.push_back("constraint=" + *source->constraint);
  if (has_text(source->row_key)) parts.push_back("key=" + *source->row_key);
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ' ';
    text += part;
  }
  return text;
}

std::string format_diagnostic_line(const logic::Diagnostic& diagnostic) {
  std::string line(severity_icon(diagnostic.severity));
  line += " [";
  line += logic::severity_name(diagnostic.severity);
  line += "] ";
  line += diagnostic.code;
  const std::string location = format_location(diagnostic.source);
  if (!location.empty()) line += " @ " + location;
  line += " | ";
  line += diagnostic.message;
  return line;
}

// Both paths finish through set_counts, so the details always carry the target and the counts.
jobs::JobResult run_validate_job(std::string_view target, const std::filesystem::path& project_root,
                                 jobs::JobEventSink& sink) {
  jobs::JobResult result;
  sink.progress("parse", 0, 1);
  sink.stdout("Parsing project structure...");
  model::Project project;
  try {
    project = logic::parse_project(project_root);
  } catch (const logic::ProjectParseError& error) {
    result.status = jobs::JobStatus::failure;
    result.title = "Validation failed";
    for (const logic::Diagnostic& diagnostic : error.diagnostics()) {
      result.errors.push_back(format_diagnostic_line(diagnostic));
    }
    if (result.errors.empty()) result.errors.emplace_back(error.what());
    set_counts(result, target, 0, result.errors);
    return result;
  }

  ValidateProgressBridge bridge(sink);
  std::vector<logic::Diagnostic> diagnostics;
  if (target == TARGET_DB) {
    sink.stdout("Running DB validation against SSOT...");
    db::DbTargetRequest request;
    request.project_root = project_root;
    request.project = &project;
    request.cached_config = false;
    // Configuration warnings are only printed to the output; they are not added to
    // result.warnings.
    request.config_warning = [&sink](const std::string& message) { sink.stdout("Warning: " + message); };
    request.stages = &bridge;
    diagnostics = db::validate_db_target(request).diagnostics;
  } else {
    sink.stdout("Running semantic validation (SSOT)...");
    std::vector<logic::ValidationError> findings = logic::validate_project(project, project_root, &bridge);
    diagnostics.reserve(findings.size());
    for (logic::ValidationError& finding : findings)
      diagnostics.push_back(std::move(finding).into_diagnostic());
  }
  sink.progress("finalize", 1, 1);
  // The project is moved away here and is not used after this point.
  release_in_background(std::move(project));

  std::vector<std::string> lines;
  lines.reserve(diagnostics.size());
  std::size_t infos = 0;
  // Every line keeps the checks' order in the diagnostics list, including infos, which have no
  // list of their own.
  for (const logic::Diagnostic& diagnostic : diagnostics) {
    std::string line = format_diagnostic_line(diagnostic);
    if (diagnostic.severity == logic::Severity::error) {
      result.errors.push_back(line);
    } else if (diagnostic.severity == logic::Severity::warning) {
      result.warnings.push_back(line);
    } else {
      ++infos;
    }
    lines.push_back(std::move(line));
  }
  // Only errors make the run fail. For example, 0 errors and 2 warnings give a success titled
  // "Validation completed with warnings".
  const bool failed = !result.errors.empty();
  result.status = failed ? jobs::JobStatus::failure : jobs::JobStatus::success;
  result.title = failed                     ? "Validation failed"
                 : !result.warnings.empty() ? "Validation completed with warnings"
                                            : "Validation passed";
  set_counts(result, target, infos, lines);
  return result;
}

}  // namespace korvel::tui::screens
