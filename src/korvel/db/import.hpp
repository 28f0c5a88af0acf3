#pragma once

// Schema import: reads the chosen schemas of a live PostgreSQL database (and optionally the rows
// of named reference tables) into a complete new sheet store, validates it in a scratch copy
// and switches it in with one directory rename. Domains, reusable check rules and the Domain
// and Color of known tables survive.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/db/catalog.hpp"
#include "korvel/logic/diagnostics.hpp"
#include "korvel/logic/types.hpp"
#include "korvel/model/records.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/util/json.hpp"
#include "korvel/util/progress.hpp"

namespace korvel::db {

namespace fs = std::filesystem;

enum class ImportStatus { success, invalid_input, failed };

// "success", "invalid_input", "failed".
std::string_view import_status_name(ImportStatus status);

struct ImportMetrics {
  long long schemas = 0;
  long long tables = 0;
  long long columns = 0;
  long long enums = 0;
  long long indexes = 0;
  long long ref_tables = 0;
  bool operator==(const ImportMetrics&) const = default;
};

struct ImportResult {
  ImportStatus status = ImportStatus::failed;
  std::vector<logic::Diagnostic> diagnostics;
  std::vector<std::string> warnings;
  ImportMetrics metrics;
  // The store the import wrote (or would have written).
  fs::path data_dir;

  // 0 for success, 2 for invalid input, 1 for a failure.
  int exit_code() const;
  bool ok() const { return status == ImportStatus::success; }
};

// Receives the validation findings of the staged store; true imports anyway.
using ConfirmValidationErrors = std::function<bool(const std::vector<logic::Diagnostic>&)>;

struct ImportRequest {
  fs::path project_root;
  // The configuration's database section: the connection settings and the default schemas.
  storage::KorvelDbConfig db;
  // Empty takes the configuration's `import_schemas`.
  std::vector<std::string> schemas;
  std::vector<std::string> ref_tables;
  std::vector<std::string> exclude_tables;
  bool confirm_overwrite = false;
  // Without one, a staged store with validation errors is a failure and the store stays as it was.
  ConfirmValidationErrors confirm_validation_errors;
  util::ProgressSink* progress = nullptr;
};

// `import` as one call: imports into the store of the request's project under the project
// lock. Never throws for database or store problems: every failure is a result, and the store
// is unchanged unless the result is a success. Throws storage::ProjectLockedError when another
// writer keeps the project. Keeps nothing between calls.
ImportResult run_import(const ImportRequest& request);

struct TempValidation {
  bool valid = false;
  bool has_errors = false;
  std::vector<logic::Diagnostic> diagnostics;
};

// Parses and validates the sheets of `temp_data_dir` as a project of their own, in a scratch
// root inside `project_root` that is always removed afterwards. (true, false, all findings)
// without errors; (false, true, all findings) with errors; (false, false, parse findings) when
// the sheets do not parse.
TempValidation validate_temp_ssot(const fs::path& project_root, const fs::path& temp_data_dir);

// --- Pieces without a database, exposed for tests ---------------------------------------------

// Exclusions of --exclude-tables: bare table names and (schema, table) pairs, matched exactly.
struct ImportExclusions {
  std::set<std::string> tables;
  std::set<std::pair<std::string, std::string>> qualified;

  bool excludes(const std::string& schema, const std::string& table) const;
};

// Sorts the entries; `invalid` lists, in order, every entry that is empty, has two or more
// dots or an empty side.
ImportExclusions parse_import_exclusions(const std::vector<std::string>& entries,
                                         std::vector<std::string>& invalid);

// The SSOT type text of a catalog column: the enum's qualified name, else the catalog's upper-case form
// with "timestamp [without|with] time zone" as "TIMESTAMP" / "TIMESTAMP WITH TIME ZONE".
std::string import_type_text(const ColumnInfo& column, const std::string& table_schema);

// The "Type" cell: the canonical token for json, jsonb, timestamp, timestamp_tz and uuid,
// otherwise the type text itself.
std::string stored_type_text(std::string_view type_text);

// Matches the table's check constraints against the rules. Returns the rule id per column
// (columns without a unique match are absent); appends the warnings.
std::map<std::string, std::string> match_check_rules(const TableCatalog& table,
                                                     std::span<const model::CheckRule> rules,
                                                     bool rules_loaded, std::vector<std::string>& warnings);

struct ImportedIndex {
  std::string schema;
  std::string table;
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::optional<std::string> where;
  // A unique index that backs no unique constraint (its Unique cell says "index").
  bool unique_index = false;
};

// The unique constraints and indexes of one table that become tech.indexes rows; unsupported
// ones give a warning "{schema}.{table}.{name}: {reason}".
std::vector<ImportedIndex> collect_table_indexes(const TableCatalog& table,
                                                 std::vector<std::string>& warnings);

// Structure the store cannot hold, by kind: the objects that have it ("schema.table.column",
// "schema.table.name"), in discovery order.
struct UnkeptStructure {
  std::vector<std::string> identity_columns;
  std::vector<std::string> generated_columns;
  std::vector<std::string> index_methods;  // "schema.table.index (gin)"
  std::vector<std::string> ordered_index_keys;
  std::vector<std::string> foreign_key_actions;  // "schema.table.fk (ON DELETE SET NULL)"
  std::vector<std::string> deferrable_foreign_keys;
  std::vector<std::string> composite_foreign_keys;
  std::vector<std::string> exclusion_constraints;

  // One warning per kind that occurred: what is lost, the count and the first few objects.
  std::vector<std::string> warnings() const;
};

// Adds what the table has that its sheets rows cannot carry. `imported_indexes` are the
// table's rows of tech.indexes (the index kinds are only reported for indexes that are kept).
void collect_unkept_structure(const TableCatalog& table, const std::vector<ImportedIndex>& imported_indexes,
                              UnkeptStructure& out);

// The column order of the columns sheet: key columns re-ordered among the positions they hold
// so that they follow the key order.
std::vector<std::string> order_columns_for_sheet(const std::vector<std::string>& columns,
                                                 const std::vector<std::string>& pk_columns);

// How a reference-table value read from the database is stored by its column's import type
// text: boolean words of PostgreSQL's input ("t", "yes", ...), numeric columns as floats.
inline constexpr logic::CastOptions k_ref_value_cast{.boolean_words = logic::BooleanWords::lenient,
                                                     .whole_numbers = logic::NumericWholeNumbers::as_float};

// Copies the trimmed Domain and Color of the matching existing `tables` row into each new row
// whose cell is empty.
void carry_over_table_attributes(std::vector<util::JsonObject>& new_rows,
                                 const std::vector<util::JsonObject>& existing_rows);

}  // namespace korvel::db
