#include "korvel/logic/diagnostics.hpp"

namespace korvel::logic {
namespace {

std::string describe_issues(const std::vector<ParseIssue>& issues) {
  std::string text = "Failed to parse project. Issues:";
  for (const auto& issue : issues) {
    text += "\n- " + issue.sheet_id + " row " + std::to_string(issue.row_number) + ": " + issue.message;
  }
  return text;
}

void add_part(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  if (!out.empty()) out += ' ';
  out.append(key).append("=").append(*value);
}

}  // namespace

std::string_view severity_name(Severity severity) {
  switch (severity) {
    case Severity::error:
      return "error";
    case Severity::warning:
      return "warning";
    case Severity::info:
      return "info";
  }
  return "error";
}

std::string DiagnosticSource::location() const {
  std::string out;
  add_part(out, "sheet", sheet_id);
  add_part(out, "table", table);
  if (row_number) {
    if (!out.empty()) out += ' ';
    out += "row=" + std::to_string(*row_number);
  }
  add_part(out, "col", column);
  add_part(out, "constraint", constraint);
  add_part(out, "key", row_key);
  return out;
}

std::string format_compact(const Diagnostic& diagnostic) {
  std::string out = diagnostic.code + ": " + diagnostic.message;
  if (diagnostic.source) {
    std::string location = diagnostic.source->location();
    if (!location.empty()) out += " (" + location + ")";
  }
  return out;
}

Diagnostic ParseIssue::to_diagnostic() const {
  DiagnosticSource source;
  source.sheet_id = sheet_id;
  source.row_number = row_number;
  return Diagnostic{"PARSE_ERROR", message, Severity::error, source};
}

ProjectParseError::ProjectParseError(std::vector<ParseIssue> issues)
    : std::runtime_error(describe_issues(issues)), m_issues(std::move(issues)) {}

std::vector<Diagnostic> ProjectParseError::diagnostics() const {
  std::vector<Diagnostic> out;
  out.reserve(m_issues.size());
  for (const auto& issue : m_issues) out.push_back(issue.to_diagnostic());
  return out;
}

}  // namespace korvel::logic
