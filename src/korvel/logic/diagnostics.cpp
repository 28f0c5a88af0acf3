/*
 * Builds the text forms of diagnostics: severity names, "key=value" locations, compact "{code}:
 * {message} ({location})" lines, parse issues converted into PARSE_ERROR diagnostics, and the
 * exception message that lists them. Most text is appended into a caller's string. The helpers
 * record where the location starts so they can tell whether a separating space is needed and
 * remove an empty " (" again.
 */
#include "korvel/logic/diagnostics.hpp"

namespace korvel::logic {
namespace {

// Adds one line per issue in input order; an empty list yields only the header.
std::string describe_issues(const std::vector<ParseIssue>& issues) {
  std::string text = "Failed to parse project. Issues:";
  for (const auto& issue : issues) {
    text += "\n- " + issue.sheet_id + " row " + std::to_string(issue.row_number) + ": " + issue.message;
  }
  return text;
}

// Appends "key=value" to the location that starts at `start` in `out`.
void add_part(std::string& out, std::size_t start, std::string_view key,
              const std::optional<std::string>& value) {
  if (!value || value->empty()) return;
  // Separators are decided from `start`, not from the start of `out`, so text written before the
  // location never triggers a leading space.
  if (out.size() > start) out += ' ';
  out.append(key).append("=").append(*value);
}

// Appends " ({location})" when the source gives a location.
void append_source(std::string& out, const std::optional<DiagnosticSource>& source) {
  if (!source) return;
  // The size before " (" is kept so that a source contributing no parts can be cut back, leaving
  // no empty "()".
  const std::size_t mark = out.size();
  out += " (";
  const std::size_t start = out.size();
  source->append_location(out);
  if (out.size() == start) {
    out.resize(mark);
  } else {
    out += ')';
  }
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
  // Reached only for a value outside the enumerators.
  return "error";
}

std::string DiagnosticSource::location() const {
  std::string out;
  append_location(out);
  return out;
}

void DiagnosticSource::append_location(std::string& out) const {
  const std::size_t start = out.size();
  add_part(out, start, "sheet", sheet_id);
  add_part(out, start, "table", table);
  // Presence is checked, not the value, so a row of 0 prints "row=0", while empty texts are
  // dropped by add_part.
  if (row_number) {
    if (out.size() > start) out += ' ';
    out += "row=";
    out += std::to_string(*row_number);
  }
  add_part(out, start, "col", column);
  add_part(out, start, "constraint", constraint);
  add_part(out, start, "key", row_key);
}

std::string format_compact(const Diagnostic& diagnostic) {
  std::string out;
  append_compact(out, diagnostic);
  return out;
}

void append_compact(std::string& out, const Diagnostic& diagnostic) {
  out += diagnostic.code;
  out += ": ";
  out += diagnostic.message;
  append_source(out, diagnostic.source);
}

void append_compact(std::string& out, const std::string& code, std::string_view entity_type,
                    const std::optional<std::string>& entity_id, std::string_view message,
                    const std::optional<DiagnosticSource>& source) {
  out += code;
  out += ": ";
  out += entity_type;
  // An empty id is treated like a missing one: "table 'x': msg" versus "table: msg".
  if (entity_id && !entity_id->empty()) {
    out += " '";
    out += *entity_id;
    out += "': ";
  } else {
    out += ": ";
  }
  out += message;
  append_source(out, source);
}

Diagnostic ParseIssue::to_diagnostic() const {
  // Only the sheet and row are set; the other location parts stay empty.
  DiagnosticSource source;
  source.sheet_id = sheet_id;
  source.row_number = row_number;
  return Diagnostic{"PARSE_ERROR", message, Severity::error, source};
}

// The base class is initialised before m_issues, so describe_issues reads the parameter before it
// is moved from.
ProjectParseError::ProjectParseError(std::vector<ParseIssue> issues)
    : std::runtime_error(describe_issues(issues)), m_issues(std::move(issues)) {}

std::vector<Diagnostic> ProjectParseError::diagnostics() const {
  std::vector<Diagnostic> out;
  out.reserve(m_issues.size());
  for (const auto& issue : m_issues) out.push_back(issue.to_diagnostic());
  return out;
}

}  // namespace korvel::logic
