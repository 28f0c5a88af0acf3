#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/model/records.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::logic {

namespace fs = std::filesystem;

inline constexpr std::string_view VALIDATION_ERROR_CODE = "VALIDATION_ERROR";
inline constexpr std::string_view VALIDATION_WARNING_CODE = "VALIDATION_WARNING";
inline constexpr std::string_view VALIDATE_SSOT_STAGE = "Validate SSOT";
inline constexpr std::string_view VALIDATE_SSOT_EMPTY_MESSAGE = "nothing to validate";

// A finding of SSOT validation (a value, never thrown).
struct ValidationError {
  std::string message;
  std::string entity_type;
  std::optional<std::string> entity_id;
  std::string code;  // VALIDATION_ERROR / VALIDATION_WARNING unless the rule names one
  Severity severity = Severity::error;
  std::optional<DiagnosticSource> source;

  // "{entity_type} '{entity_id}': {message}", or "{entity_type}: {message}" without an id.
  std::string text() const;
  Diagnostic to_diagnostic() const;
  // The same, taking the texts instead of copying them.
  Diagnostic into_diagnostic() &&;
  // Appends format_compact(to_diagnostic()) to `out`.
  void append_compact(std::string& out) const {
    logic::append_compact(out, code, entity_type, entity_id, message, source);
  }
  bool operator==(const ValidationError&) const = default;
};

// Source with the sheet, the workbook row of data row `jsonl_row_number` and the column.
DiagnosticSource build_source(const std::optional<fs::path>& project_root, std::string_view sheet_id,
                              long long jsonl_row_number, std::optional<std::string> column);

// Runs the thirteen rules in their fixed order and returns all findings. Reports the stage
// "Validate SSOT" (13 items) to `progress` when given. Without a project root rows are not
// mapped and reference sheets are not checked. A malformed reference sheet file throws the
// store's error.
std::vector<ValidationError> validate_project(const model::Project& project,
                                              const std::optional<fs::path>& project_root = std::nullopt,
                                              util::ProgressSink* progress = nullptr);

// Findings as diagnostics, split by severity; informational ones are dropped.
struct FindingsBySeverity {
  std::vector<Diagnostic> errors;
  std::vector<Diagnostic> warnings;
};
FindingsBySeverity split_by_severity(std::vector<ValidationError> findings);

// Every rule but the last, which reads the reference sheet files of the data directory: for a
// caller that checks the records before the store's files are in place. Each rule's findings go
// to `take` with the rule's place in the order (from 0 to k_record_rule_count - 1), on the
// thread that ran the rule, as soon as it is done: in no set order. Taken in rule order and
// followed by validate_ref_sheets, they give validate_project's findings. A rule or `take` that
// throws fails the whole, as the first failure in rule order.
inline constexpr std::size_t k_record_rule_count = 12;
using RecordFindingsSink = std::function<void(std::size_t rule, std::vector<ValidationError> findings)>;
void validate_project_records(const model::Project& project, const std::optional<fs::path>& project_root,
                              const RecordFindingsSink& take);

// The rules, in the order validate_project runs them.
using RuleRoot = std::optional<fs::path>;
std::vector<ValidationError> validate_unique_names(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_qualified_names(const model::Project& project,
                                                      const RuleRoot& root = {});
std::vector<ValidationError> validate_table_schemas(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_field_types(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_field_bool_flags(const model::Project& project,
                                                       const RuleRoot& root = {});
std::vector<ValidationError> validate_table_domains(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_column_tables(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_check_rules(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_foreign_keys(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_enum_type_references(const model::Project& project,
                                                           const RuleRoot& root = {});
std::vector<ValidationError> validate_enum_type_list_sync(const model::Project& project,
                                                          const RuleRoot& root = {});
std::vector<ValidationError> validate_indexes(const model::Project& project, const RuleRoot& root = {});
std::vector<ValidationError> validate_ref_sheets(const model::Project& project, const RuleRoot& root = {});

}  // namespace korvel::logic
