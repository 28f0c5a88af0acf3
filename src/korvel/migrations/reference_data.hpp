#pragma once

// Reference-data SQL: every usable `ref.{table}` sheet becomes one idempotent upsert file under
// the Alembic environment ("{alembic_root}/data/reference_data/{table}.sql"), loaded by the new
// revision through the scaffolded load_sql_file in foreign-key order.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::migrations {

namespace fs = std::filesystem;

// What the SSOT says about one reference table: read from the raw `tables` and `columns` rows.
struct ReferenceTableMeta {
  std::vector<std::string> columns;
  std::map<std::string, std::string> column_types;
  std::vector<std::string> pk_columns;
  // Qualified names of the tables this one points to by FK (self-references left out).
  std::set<std::string> fk_parents;
};

struct SsotTableMetadata {
  // Table name -> qualified name "schema.table" (the first `tables` row of a name wins).
  std::map<std::string, std::string> qualified_names;
  // Qualified name -> its columns, key and FK parents.
  std::map<std::string, ReferenceTableMeta> tables;
};

SsotTableMetadata read_ssot_table_metadata(std::span<const util::JsonObject> table_rows,
                                           std::span<const util::JsonObject> column_rows);

// The text a value sorts by: "null", "True"/"False", digits, a float as Python writes it, the
// canonical JSON of lists and objects, a text as it is.
std::string stable_key(const util::Json& value);
// A blank text becomes null unless the column's type keeps blank text (empty, or naming char,
// text, json, jsonb, xml or uuid).
util::Json normalize_blank(const util::Json& value, std::string_view column_type);
// The SQL literal of a value; texts with "%" and "'" doubled (load_sql_file's file format).
std::string sql_literal(const util::Json& value);

// The upsert text for rows that all carry their key values, in the order given.
std::string build_upsert_sql(std::string_view schema, std::string_view table, const ReferenceTableMeta& meta,
                             std::span<const util::JsonObject> rows);

// Rows by their key values' stable keys, then by all their values' (as text, stable sort).
void sort_reference_rows(std::vector<util::JsonObject>& rows, const ReferenceTableMeta& meta);

struct LoadOrder {
  std::vector<std::string> tables;
  std::optional<std::string> cycle_warning;
};

// Parents before children, the smallest name first among those ready; on a cycle all names in
// sorted order with the warning naming the tables that could not be placed.
LoadOrder reference_load_order(const std::set<std::string>& tables,
                               const std::map<std::string, std::set<std::string>>& parents);

struct ReferenceDataResult {
  // Relative to the parent of the Alembic root, "/" separated, in load order.
  std::vector<std::string> sql_paths;
  // Why sheets or rows were skipped.
  std::vector<std::string> log_lines;
  std::optional<std::string> cycle_warning;
};

// Writes the SQL files (each replaced whole). Sheet read failures and file write failures
// propagate; the caller reports them as a skipped autoload.
ReferenceDataResult generate_reference_data_sql_files(const fs::path& project_root,
                                                      const fs::path& alembic_root);

}  // namespace korvel::migrations
