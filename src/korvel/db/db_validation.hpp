#pragma once

// Validation of a live PostgreSQL database against the SSOT: tables, columns, types,
// nullability, defaults, reusable check constraints, primary and foreign keys, indexes, enum
// types and the key sets of reference-data sheets. Nothing is changed in the database or the
// store; every finding is a Diagnostic.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/logic/diagnostics.hpp"
#include "korvel/model/records.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::db {

namespace fs = std::filesystem;

// Name and empty-stage text of the progress stage.
inline constexpr std::string_view k_validate_db_stage = "Validate DB";
inline constexpr std::string_view k_validate_db_empty_message = "nothing to validate";
// Diff limit used when the configuration says 0.
inline constexpr long long k_default_max_dml_diffs = 20;

// One finding of database validation; converts one to one into a Diagnostic.
struct DbValidationIssue {
  std::string code;
  std::string message;
  logic::Severity severity = logic::Severity::error;
  std::optional<logic::DiagnosticSource> source;

  logic::Diagnostic to_diagnostic() const;
};

// Checks the database of `db_cfg` against `project` (parsed from `project_root`). Returns the
// findings in the order they were found. A missing setting or a failed connection gives the
// single finding DB_CONN_ERROR. `max_dml_diffs`, when given, overrides the configured limit
// of listed reference-data keys per table. Progress goes to one stage "Validate DB".
// Throws DbError when the database fails after the connection is open (for instance a key
// column the database table lacks), and the store's errors when a sheet cannot be read.
std::vector<logic::Diagnostic> validate_db(const model::Project& project, const fs::path& project_root,
                                           const storage::KorvelDbConfig& db_cfg,
                                           const storage::KorvelDbValidationConfig& db_validation_cfg,
                                           std::optional<long long> max_dml_diffs = std::nullopt,
                                           util::ProgressSink* progress = nullptr);

// --- Pieces with no database, exposed for tests -----------------------------------------------

// "True" / "False".
std::string render_flag(bool value);
// A reference-data key as Python's repr of a tuple shows it: "('EUR',)" for one text,
// "(1, \"it's\")" for two values (see util::python_value_repr).
std::string render_dml_key(std::span<const util::Json> key);

// Index predicates in comparison form: whitespace runs collapsed to one blank, a leading
// "where " (any case) removed, balanced outer parentheses removed, lower-cased, and the casts
// PostgreSQL adds to constants dropped. "WHERE qty > 0", "(qty > 0)" and "qty > 0::integer" all
// give "qty > 0"; "status <> 'x'::sales.state" gives "status <> 'x'".
std::string normalize_index_predicate(std::string_view predicate);

// Whether `column` (trimmed, lower-cased) occurs in the lower-cased check text `sql` as a
// whole word: no lower-case ASCII letter, digit or underscore directly before or after it
// (an enclosing double quote is not part of the word).
bool check_text_mentions_column(std::string_view sql, std::string_view column);

// Listed keys per table: the override when given, else the configured value with 0 meaning
// 20; negative limits become 0.
long long effective_dml_diff_limit(std::optional<long long> override_limit, long long configured);

// Order of key values: null, then booleans and numbers by value (a boolean counts as 0 or 1,
// an integer equals a float of the same value), then texts by code point, then anything else
// by its JSON text. Returns <0, 0 or >0.
int compare_key_values(const util::Json& a, const util::Json& b);
// Value by value, then by length.
int compare_keys(std::span<const util::Json> a, std::span<const util::Json> b);

// The EnumValue cell as a list of labels: split at commas, each piece trimmed and stripped of
// one leading and one trailing quote (single or double) and trimmed again; empty pieces
// dropped. When no piece is left the trimmed cell is the only label (dropped when empty).
std::vector<std::string> split_enum_values(std::string_view cell);

}  // namespace korvel::db
