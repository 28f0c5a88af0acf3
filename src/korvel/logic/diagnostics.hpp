#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::logic {

enum class Severity { error, warning, info };

// "error", "warning", "info".
std::string_view severity_name(Severity severity);

// Where a finding comes from, best effort; every part is optional.
struct DiagnosticSource {
  std::optional<std::string> sheet_id;
  std::optional<long long> row_number;  // workbook row, 1-based
  std::optional<std::string> column;
  std::optional<std::string> table;       // "schema.table"
  std::optional<std::string> constraint;  // constraint or index name
  std::optional<std::string> row_key;     // key of a reference-data row

  // "sheet=... table=... row=... col=... constraint=... key=...", the parts that are set (a
  // row number of 0 counts as set, empty texts do not); "" when none is.
  std::string location() const;
  // Appends location() to `out`.
  void append_location(std::string& out) const;
  bool operator==(const DiagnosticSource&) const = default;
};

struct Diagnostic {
  std::string code;
  std::string message;
  Severity severity = Severity::error;
  std::optional<DiagnosticSource> source;
  bool operator==(const Diagnostic&) const = default;
};

// "{code}: {message}" plus " ({location})" when the source gives one.
std::string format_compact(const Diagnostic& diagnostic);
// Appends format_compact(diagnostic) to `out`.
void append_compact(std::string& out, const Diagnostic& diagnostic);
// Appends the compact form of a diagnostic whose message is "{entity_type} '{entity_id}':
// {message}" ("{entity_type}: {message}" without an id), without building that message first.
void append_compact(std::string& out, const std::string& code, std::string_view entity_type,
                    const std::optional<std::string>& entity_id, std::string_view message,
                    const std::optional<DiagnosticSource>& source);

// A row of the store that did not parse; `row_number` is already the workbook row.
struct ParseIssue {
  std::string sheet_id;
  long long row_number = 0;
  std::string message;

  // PARSE_ERROR with the sheet and row as source.
  Diagnostic to_diagnostic() const;
  bool operator==(const ParseIssue&) const = default;
};

// Rows of the store failed to parse. `what()` is "Failed to parse project. Issues:" followed
// by one "- {sheet_id} row {row_number}: {message}" line per issue.
class ProjectParseError : public std::runtime_error {
 public:
  explicit ProjectParseError(std::vector<ParseIssue> issues);
  const std::vector<ParseIssue>& issues() const { return m_issues; }
  // The issues' diagnostics, in the same order.
  std::vector<Diagnostic> diagnostics() const;

 private:
  std::vector<ParseIssue> m_issues;
};

}  // namespace korvel::logic
