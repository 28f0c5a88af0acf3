/*
 * Imports the structure and chosen reference data of a live PostgreSQL database into the project's
 * sheet store. run_import holds the project lock while import_into_store checks the request,
 * connects and opens a staged data directory. discover then reads tables, columns, enums, indexes
 * and reusable-check matches through CatalogReader. build_sheets turns that into the tables,
 * columns, tech.ref, tech.enums, tech.indexes and ref.* sheets, and write_staged_sheets writes
 * them into the staging directory together with the user's kept data. validate_temp_ssot parses
 * and validates a copy, and the staging replaces the data directory only after that passes or the
 * caller accepts its errors. Database structure the sheets cannot hold is reported as warnings
 * through UnkeptStructure.
 */
#include "korvel/db/import.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <tuple>

#include "korvel/db/settings.hpp"
#include "korvel/db/version_table.hpp"
#include "korvel/logic/check_rules.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/types.hpp"
#include "korvel/logic/validation.hpp"
#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/project_lock.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/staged_dir.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::db {

namespace {

// Cell text that marks "true" in the flag columns (Not NULL, PK, Unique, BoolList and the
// constraint form of an index's Unique cell); an empty cell means false.
constexpr std::string_view k_check_mark = "\u2713";

using util::Json;
using util::JsonObject;

// Every diagnostic this file creates itself has error severity; the source is set only when the
// finding belongs to a table.
logic::Diagnostic error_diagnostic(std::string code, std::string message,
                                   std::optional<logic::DiagnosticSource> source = std::nullopt) {
  return logic::Diagnostic{std::move(code), std::move(message), logic::Severity::error, std::move(source)};
}

// Result for input that is rejected before any data is written; data_dir is filled in later by
// run_import.
ImportResult invalid_input(logic::Diagnostic diagnostic, ImportMetrics metrics) {
  ImportResult result;
  result.status = ImportStatus::invalid_input;
  result.diagnostics.push_back(std::move(diagnostic));
  result.metrics = metrics;
  return result;
}

// A scratch directory of this run's own beside `name` (util::staging_sibling); those killed runs
// left are removed first.
fs::path make_scratch_dir(const fs::path& name) {
  // The parent must exist before a sibling can be created in it, and stale scratch directories
  // from killed runs are removed before a new one is chosen.
  fs::create_directories(name.parent_path());
  util::remove_stale_staging(name);
  // create_directory returns false without an error code when the candidate already exists, so
  // another name is drawn from util::staging_sibling. Attempts 0 to 101 are made (102 in all)
  // before a file_exists error is thrown; any real error code is thrown at once.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = util::staging_sibling(name);
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) return candidate;
    if (ec || attempt > 100) {
      throw fs::filesystem_error("Cannot create directory", candidate,
                                 ec ? ec : std::make_error_code(std::errc::file_exists));
    }
  }
}

// Runs during cleanup and from a destructor, so a failed removal is logged and never propagates; a
// directory left behind is removed by remove_stale_staging on a later run.
void remove_dir_best_effort(const fs::path& path, std::string_view operation) {
  try {
    fs::remove_all(path);
  } catch (const std::exception& error) {
    util::log_best_effort("Failed to remove temporary directory", operation, path.string(), error);
  }
}

// Removes the directory when the scope ends.
class DirGuard {
 public:
  // m_operation is a string_view, so the text passed in must outlive the guard; the caller passes
  // a string literal.
  DirGuard(fs::path path, std::string_view operation) : m_path(std::move(path)), m_operation(operation) {}
  DirGuard(const DirGuard&) = delete;
  DirGuard& operator=(const DirGuard&) = delete;
  // An empty path means there is nothing to remove.
  ~DirGuard() {
    if (!m_path.empty()) remove_dir_best_effort(m_path, m_operation);
  }

 private:
  fs::path m_path;
  std::string_view m_operation;
};

// Looks only at direct entries, not subdirectories. A missing directory or an iteration error
// counts as "no sheet files", so the overwrite confirmation is not asked for in those cases.
bool has_jsonl_file(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return false;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == storage::SHEET_FILE_SUFFIX) return true;
  }
  return false;
}

// A missing key gives an empty string; any present value, including null, is rendered by
// util::value_text_form.
std::string cell_text(const JsonObject& row, std::string_view key) {
  const Json* value = row.find(key);
  if (value == nullptr) return {};
  return util::value_text_form(*value);
}

// Everything read_table takes from one table's catalog entry. catalog points into the reader's
// catalog data and is used later for comments, indexes and unkept structure, so the reader must
// stay alive while the TableInfo is used.
struct TableInfo {
  std::string schema;
  std::string name;
  const TableCatalog* catalog = nullptr;
  struct Column {
    // Column data as written to the columns sheet; check_rule is empty unless match_check_rules
    // found exactly one unambiguous rule for the column.
    std::string name;
    std::string type_str;
    bool nullable = true;
    std::optional<std::string> comment;
    std::optional<std::string> enum_qualified;
    std::optional<std::string> default_expr;
    std::string check_rule;
  };
  std::vector<Column> columns;
  // Set form of the primary key for membership tests; pk_columns_ordered keeps the key order,
  // which order_columns_for_sheet uses.
  std::set<std::string> pk_columns;
  std::vector<std::string> pk_columns_ordered;
  // Only single-column unique constraints mark a column here; wider ones become rows of
  // tech.indexes instead.
  std::set<std::string> unique_columns;
  // Column name to the referenced "schema.table.column"; only single-column foreign keys are
  // mapped.
  std::map<std::string, std::string> fk_map;

  std::string qualified_name() const { return schema + "." + name; }
};

// Rows of one reference table, already cast into JSON values by column type.
struct RefTableData {
  std::string schema;
  std::string name;
  std::vector<std::string> columns;
  std::vector<JsonObject> rows;
};

// Builds the TableInfo of one catalog table. Reusable check matches come from match_check_rules,
// whose warnings are appended to check_warnings.
TableInfo read_table(const TableCatalog& catalog, std::span<const model::CheckRule> rules, bool rules_loaded,
                     std::vector<std::string>& check_warnings) {
  TableInfo info;
  info.schema = catalog.schema;
  info.name = catalog.name;
  info.catalog = &catalog;
  info.pk_columns_ordered = catalog.primary_key.columns;
  info.pk_columns.insert(info.pk_columns_ordered.begin(), info.pk_columns_ordered.end());
  // A unique constraint on exactly the key columns adds nothing beyond PK.
  for (const auto& unique : catalog.unique_constraints) {
    // Example: with PK (id), a unique constraint on (id) is dropped; with PK (a, b), a unique
    // constraint on (a) marks a as Unique.
    if (unique.columns.size() == 1 && info.pk_columns != std::set<std::string>{unique.columns.front()}) {
      info.unique_columns.insert(unique.columns.front());
    }
  }
  for (const auto& fk : catalog.foreign_keys) {
    // Composite foreign keys and those without a referred table get no FK cell;
    // collect_unkept_structure reports the composite ones.
    if (fk.columns.size() != 1 || fk.referred_columns.size() != 1 || fk.referred_table.empty()) continue;
    // An empty referred schema means the table's own schema.
    std::string schema = fk.referred_schema.empty() ? catalog.schema : fk.referred_schema;
    info.fk_map[fk.columns.front()] = schema + "." + fk.referred_table + "." + fk.referred_columns.front();
  }
  std::map<std::string, std::string> matched =
      match_check_rules(catalog, rules, rules_loaded, check_warnings);
  for (const auto& column : catalog.columns) {
    // Columns without a name are left out of the sheet and of the column count.
    if (column.name.empty()) continue;
    TableInfo::Column out;
    out.name = column.name;
    // Enum columns get their schema-qualified enum name; see import_type_text.
    out.type_str = import_type_text(column, catalog.schema);
    if (column.enum_name) {
      out.enum_qualified = column.enum_schema.value_or(catalog.schema) + "." + *column.enum_name;
    }
    out.nullable = column.nullable;
    out.comment = column.comment;
    out.default_expr = column.default_expr;
    if (auto it = matched.find(column.name); it != matched.end()) out.check_rule = it->second;
    info.columns.push_back(std::move(out));
  }
  return info;
}

// Result of discover: every catalog fact the sheets need, the warnings collected on the way,
// unresolved reference tables and the metrics.
struct Discovery {
  std::vector<TableInfo> tables;
  std::vector<const EnumInfo*> used_enums;
  std::vector<ImportedIndex> indexes;
  std::vector<std::string> index_warnings;
  std::vector<std::string> check_warnings;
  UnkeptStructure unkept;
  std::vector<std::pair<std::string, std::string>> resolved_refs;
  std::vector<logic::Diagnostic> ref_errors;
  ImportMetrics metrics;
};

// Reads the catalog in four progress stages (tables, columns, enums, indexes) and then resolves
// the reference tables, which adds no stage. Nothing is written here.
Discovery discover(const fs::path& project_root, CatalogReader& reader,
                   const std::vector<std::string>& schemas, const std::vector<std::string>& ref_tables,
                   const ImportExclusions& exclusions, util::ProgressSink& progress) {
  Discovery discovery;
  discovery.metrics.schemas = static_cast<long long>(schemas.size());

  std::vector<model::CheckRule> rules;
  bool rules_loaded = true;
  // A failing parse of tech.checks does not stop the import; it becomes a check warning and the
  // import goes on with no rules.
  try {
    rules = logic::parse_check_rules(project_root);
  } catch (const std::exception& error) {
    rules.clear();
    discovery.check_warnings.push_back(
        std::string("tech.checks: failed to parse existing reusable checks: ") + error.what());
  }
  // An unparsable rule sheet counts as no rules at all.
  rules_loaded = !rules.empty();

  // The project's own version table is never imported, and neither are excluded tables.
  const VersionTable version_table = project_version_table(project_root);
  std::vector<const TableCatalog*> selected;
  for (const auto& schema : schemas) {
    for (const auto& table : reader.schema(schema).tables) {
      if (exclusions.excludes(table.schema, table.name)) continue;
      if (version_table.is(table.schema, table.name)) continue;
      selected.push_back(&table);
    }
  }
  progress.start_stage("Import tables", static_cast<long long>(selected.size()));
  for (const TableCatalog* table : selected) {
    discovery.tables.push_back(read_table(*table, rules, rules_loaded, discovery.check_warnings));
    progress.advance(table->schema + "." + table->name);
  }

  long long column_count = 0;
  for (const auto& table : discovery.tables) column_count += static_cast<long long>(table.columns.size());
  // The column stage only reports progress; the columns were already read by read_table.
  progress.start_stage("Import columns", column_count);
  for (const auto& table : discovery.tables) {
    for (const auto& column : table.columns) progress.advance(table.qualified_name() + "." + column.name);
  }

  // A std::set, so each enum used by several columns is counted once, and enums come out ordered
  // by qualified name.
  std::set<std::string> enum_names;
  for (const auto& table : discovery.tables) {
    for (const auto& column : table.columns) {
      if (column.enum_qualified) enum_names.insert(*column.enum_qualified);
    }
  }
  // Only enums of the imported schemas are known. A column whose enum lives in another schema
  // keeps its type text, but that enum gets no rows in tech.enums.
  std::map<std::string, const EnumInfo*> known_enums;
  for (const auto& schema : schemas) {
    for (const auto& info : reader.enums(schema)) known_enums.emplace(info.schema + "." + info.name, &info);
  }
  long long label_count = 0;
  for (const auto& name : enum_names) {
    auto it = known_enums.find(name);
    if (it == known_enums.end()) continue;
    discovery.used_enums.push_back(it->second);
    label_count += static_cast<long long>(it->second->labels.size());
  }
  progress.start_stage("Import enums", label_count);
  for (const EnumInfo* info : discovery.used_enums) {
    for (const auto& label : info->labels) progress.advance(info->schema + "." + info->name + ":" + label);
  }

  progress.start_stage("Import indexes", static_cast<long long>(discovery.tables.size()));
  for (const auto& table : discovery.tables) {
    // Indexes are collected per table, and the same list drives the unkept-structure check, so
    // skipped indexes are never reported as unkept.
    std::vector<ImportedIndex> found = collect_table_indexes(*table.catalog, discovery.index_warnings);
    collect_unkept_structure(*table.catalog, found, discovery.unkept);
    for (auto& index : found) discovery.indexes.push_back(std::move(index));
    progress.advance(table.qualified_name());
  }

  // A dotted entry is split at its first dot and looked up as given, even in a schema outside the
  // imported ones. A bare name is searched in the imported schemas in order, and the first hit
  // wins: "currency" with schemas [sales, core], where both have it, resolves to sales.currency.
  for (const auto& entry : ref_tables) {
    auto dot = entry.find('.');
    std::optional<std::pair<std::string, std::string>> resolved;
    if (dot != std::string::npos) {
      std::string schema = entry.substr(0, dot);
      std::string table = entry.substr(dot + 1);
      if (reader.has_table(schema, table)) resolved.emplace(schema, table);
    } else {
      for (const auto& schema : schemas) {
        if (reader.has_table(schema, entry)) {
          resolved.emplace(schema, entry);
          break;
        }
      }
    }
    // Unresolved or excluded reference tables are collected rather than thrown; import_into_store
    // then stops with invalid_input before any rows are read.
    if (!resolved) {
      logic::DiagnosticSource source;
      source.table = entry;
      discovery.ref_errors.push_back(
          error_diagnostic("IMPORT_REF_TABLE_MISSING", "Ref table not found in DB: " + entry, source));
      continue;
    }
    if (exclusions.excludes(resolved->first, resolved->second)) {
      std::string name = resolved->first + "." + resolved->second;
      logic::DiagnosticSource source;
      source.table = name;
      discovery.ref_errors.push_back(
          error_diagnostic("IMPORT_REF_TABLE_EXCLUDED", "Ref table excluded from import: " + name, source));
      continue;
    }
    discovery.resolved_refs.push_back(*resolved);
  }

  discovery.metrics.tables = static_cast<long long>(discovery.tables.size());
  discovery.metrics.columns = column_count;
  discovery.metrics.enums = static_cast<long long>(discovery.used_enums.size());
  discovery.metrics.indexes = static_cast<long long>(discovery.indexes.size());
  return discovery;
}

// Reads all rows of one reference table and casts each value by the column's import type text.
// Columns unknown to the catalog get an empty type text.
RefTableData read_ref_table(CatalogReader& reader, const std::string& schema, const std::string& table) {
  // The table name becomes part of a file name; a path separator would reach outside the store.
  if (table.find('/') != std::string::npos || table.find('\0') != std::string::npos) {
    throw std::runtime_error("Ref table name cannot be used as a sheet file name: '" + schema + "." + table +
                             "'");
  }
  try {
    const TableCatalog& catalog = reader.table(schema, table);
    std::map<std::string, std::string> types;
    for (const auto& column : catalog.columns) types[column.name] = import_type_text(column, catalog.schema);
    TableRows rows = read_table_rows(reader.connection(), schema, table);
    RefTableData data{schema, table, rows.columns, {}};
    for (const auto& values : rows.rows) {
      JsonObject row;
      // Cells beyond the shorter of the column list and the value list are not set, so a short row
      // simply lacks those keys.
      for (std::size_t i = 0; i < rows.columns.size() && i < values.size(); ++i) {
        auto type = types.find(rows.columns[i]);
        const std::string_view type_text = type == types.end() ? std::string_view() : type->second;
        row.set(rows.columns[i], logic::cast_value_by_type(values[i], type_text, k_ref_value_cast).value);
      }
      data.rows.push_back(std::move(row));
    }
    return data;
  } catch (const std::exception& error) {
    throw std::runtime_error("Failed to read ref table '" + schema + "." + table + "': " + error.what());
  }
}

// One sheet as written to the store: its id and its rows.
struct Sheet {
  std::string id;
  std::vector<JsonObject> rows;
};

// Builds the sheets in a fixed order: tables, columns, tech.ref, tech.enums, tech.indexes, then
// one ref.* sheet per reference table. write_staged_sheets relies on tables being first.
std::vector<Sheet> build_sheets(const Discovery& discovery, const std::vector<RefTableData>& refs) {
  std::vector<Sheet> sheets;

  Sheet tables{"tables", {}};
  for (const auto& table : discovery.tables) {
    // Domain and Color start empty; carry_over_table_attributes fills them from the existing
    // tables sheet.
    tables.rows.push_back(JsonObject{{"Schema", table.schema},
                                     {"Table", table.name},
                                     {"Domain", ""},
                                     {"Description", table.catalog->comment.value_or("")},
                                     {"QualifiedTable", table.qualified_name()},
                                     {"Color", ""}});
  }

  Sheet columns{"columns", {}};
  std::set<std::string> stored_types;
  for (const auto& table : discovery.tables) {
    std::vector<std::string> names;
    for (const auto& column : table.columns) names.push_back(column.name);
    // order always holds names taken from names, so the find_if below always finds its column.
    std::vector<std::string> order = order_columns_for_sheet(names, table.pk_columns_ordered);
    for (const auto& name : order) {
      auto it = std::find_if(table.columns.begin(), table.columns.end(),
                             [&](const TableInfo::Column& c) { return c.name == name; });
      const TableInfo::Column& column = *it;
      // Each distinct stored type is collected for the type rows of tech.ref.
      std::string type = stored_type_text(column.type_str);
      stored_types.insert(type);
      auto fk = table.fk_map.find(column.name);
      columns.rows.push_back(JsonObject{
          {"QualifiedTable", table.qualified_name()},
          {"Column", column.name},
          {"Type", type},
          {"TypeHint", ""},
          {"Not NULL", column.nullable ? "" : std::string(k_check_mark)},
          {"PK", table.pk_columns.count(column.name) ? std::string(k_check_mark) : ""},
          {"Unique", table.unique_columns.count(column.name) ? std::string(k_check_mark) : ""},
          {"FK", fk == table.fk_map.end() ? std::string() : fk->second},
          {"Default", column.default_expr.value_or("")},
          {"CheckRule", column.check_rule},
          {"Description", column.comment.value_or("")},
          {"QualifiedColumn", table.qualified_name() + "." + column.name},
          {"Color", ""},
      });
    }
  }

  // tech.ref holds one row per imported schema, one row with the check mark as the only BoolList
  // value, then one row per distinct stored type.
  Sheet tech_ref{"tech.ref", {}};
  auto ref_row = [](std::string schema, std::string bools, std::string type) {
    return JsonObject{{"TableSchema", std::move(schema)},
                      {"BoolList", std::move(bools)},
                      {"Type", std::move(type)},
                      {"TypeHint", ""}};
  };
  std::set<std::string> table_schemas;
  for (const auto& table : discovery.tables) table_schemas.insert(table.schema);
  for (const auto& schema : table_schemas) tech_ref.rows.push_back(ref_row(schema, "", ""));
  tech_ref.rows.push_back(ref_row("", std::string(k_check_mark), ""));
  std::vector<std::string> types(stored_types.begin(), stored_types.end());
  // Case-insensitive order. The stable sort keeps the set's byte order for ties: {"Bigint",
  // "TEXT", "integer"} becomes Bigint, integer, TEXT.
  std::stable_sort(types.begin(), types.end(), [](const std::string& a, const std::string& b) {
    return util::py_lower(a) < util::py_lower(b);
  });
  for (const auto& type : types) tech_ref.rows.push_back(ref_row("", "", type));

  Sheet enums{"tech.enums", {}};
  std::vector<const EnumInfo*> used = discovery.used_enums;
  // Enums sorted by schema then name; labels keep the catalog's order.
  std::sort(used.begin(), used.end(), [](const EnumInfo* a, const EnumInfo* b) {
    return std::tie(a->schema, a->name) < std::tie(b->schema, b->name);
  });
  for (const EnumInfo* info : used) {
    for (const auto& label : info->labels) {
      enums.rows.push_back(JsonObject{{"Schema", info->schema},
                                      {"EnumType", info->name},
                                      {"EnumValue", label},
                                      {"QualifiedEnum", info->schema + "." + info->name},
                                      {"Description", info->comment.value_or("")}});
    }
  }

  Sheet indexes{"tech.indexes", {}};
  std::vector<const ImportedIndex*> sorted;
  for (const auto& index : discovery.indexes) sorted.push_back(&index);
  // Stable sort by schema, table and index name, so the sheet does not depend on catalog order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ImportedIndex* a, const ImportedIndex* b) {
    return std::tie(a->schema, a->table, a->name) < std::tie(b->schema, b->table, b->name);
  });
  for (const ImportedIndex* index : sorted) {
    std::vector<std::string> qualified;
    for (const auto& column : index->columns)
      qualified.push_back(index->schema + "." + index->table + "." + column);
    indexes.rows.push_back(
        JsonObject{{"IndexName", index->name},
                   {"Columns", util::join(qualified, ", ")},
                   {"Unique", index->unique_index ? std::string(model::INDEX_UNIQUE_INDEX_VALUE)
                              : index->unique     ? std::string(k_check_mark)
                                                  : ""},
                   {"Where", index->where.value_or("")}});
  }

  sheets.push_back(std::move(tables));
  sheets.push_back(std::move(columns));
  sheets.push_back(std::move(tech_ref));
  sheets.push_back(std::move(enums));
  sheets.push_back(std::move(indexes));
  // The sheet id uses only the table name. If two reference tables share a name in different
  // schemas (sales.currency, then core.currency), ref.currency holds the rows of the later one.
  for (const auto& ref : refs) {
    std::string id = "ref." + ref.name;
    auto same = std::find_if(sheets.begin(), sheets.end(), [&](const Sheet& s) { return s.id == id; });
    if (same != sheets.end()) {
      same->rows = ref.rows;
    } else {
      sheets.push_back(Sheet{id, ref.rows});
    }
  }
  return sheets;
}

// Builds the sheets, carries the user's data over and writes everything into `staging`.
// Returns the metadata warnings.
std::vector<std::string> write_staged_sheets(const fs::path& project_root, const fs::path& staging,
                                             std::vector<Sheet> sheets) {
  // Sheets are written into staging (options.data_dir), while existing data and metadata are read
  // from the live store under project_root.
  std::vector<std::string> warnings;
  const fs::path data_dir = storage::get_data_dir(project_root);

  // Precondition: sheets.front() is the tables sheet, as build_sheets orders it.
  if (fs::exists(storage::get_sheet_data_path(project_root, "tables"))) {
    carry_over_table_attributes(sheets.front().rows, storage::read_sheet_rows(project_root, "tables"));
  }
  // domains and tech.checks are not rebuilt from the database; their current rows are copied
  // unchanged into staging when they exist.
  for (std::string_view kept : {std::string_view("domains"), std::string_view("tech.checks")}) {
    if (fs::exists(storage::get_sheet_data_path(project_root, kept))) {
      sheets.push_back(Sheet{std::string(kept), storage::read_sheet_rows(project_root, kept)});
    }
  }

  for (const auto& sheet : sheets) {
    storage::SheetWriteOptions options;
    options.data_dir = staging;
    fs::path existing = storage::get_sheet_data_path(project_root, sheet.id);
    // Metadata of an existing sheet is kept minus the parts drop_known_sheet_layout_meta removes.
    // Read problems become warnings prefixed with the sheet id rather than errors.
    if (fs::exists(existing)) {
      util::JsonObject meta = storage::read_sheet_meta(
          existing, [&](const std::string& message) { warnings.push_back(sheet.id + ": " + message); });
      std::optional<util::JsonObject> kept =
          storage::drop_known_sheet_layout_meta(sheet.id, meta.empty() ? std::nullopt : std::optional(meta));
      if (kept) options.meta = std::move(kept);
    }
    storage::write_sheet_rows(project_root, sheet.id, sheet.rows, options);
  }
  return warnings;
}

// Warnings returned with a failed validation: index warnings without the "skipped index " prefix
// of the success path, then check warnings, then unkept structure.
std::vector<std::string> failure_warnings(const Discovery& discovery) {
  std::vector<std::string> warnings = discovery.index_warnings;
  warnings.insert(warnings.end(), discovery.check_warnings.begin(), discovery.check_warnings.end());
  for (auto& warning : discovery.unkept.warnings()) warnings.push_back(std::move(warning));
  return warnings;
}

// "a, b, c, d, e and 2 more".
std::string first_few(const std::vector<std::string>& objects) {
  // Names keep their given order; fewer than six are all shown with no suffix.
  constexpr std::size_t k_shown = 5;
  std::vector<std::string> shown(objects.begin(), objects.begin() + std::min(objects.size(), k_shown));
  std::string text = util::join(shown, ", ");
  if (objects.size() > k_shown) text += " and " + std::to_string(objects.size() - k_shown) + " more";
  return text;
}

}  // namespace

// The switch covers each enumerator; the final return handles a value outside them.
std::string_view import_status_name(ImportStatus status) {
  switch (status) {
    case ImportStatus::success:
      return "success";
    case ImportStatus::invalid_input:
      return "invalid_input";
    case ImportStatus::failed:
      return "failed";
  }
  return "failed";
}

// Exit codes: 0 for success, 2 for invalid input, 1 for a failure and for any value outside the
// enumerators.
int ImportResult::exit_code() const {
  switch (status) {
    case ImportStatus::success:
      return 0;
    case ImportStatus::invalid_input:
      return 2;
    case ImportStatus::failed:
      return 1;
  }
  return 1;
}

// A bare name excludes that table in every schema; a qualified entry excludes only that schema's
// table.
bool ImportExclusions::excludes(const std::string& schema, const std::string& table) const {
  return tables.count(table) > 0 || qualified.count({schema, table}) > 0;
}

// Sorts exclusion entries into bare names and schema.table pairs. "audit" goes to tables and
// "sales.audit" to qualified, while "", "a.b.c", ".audit" and "sales." are appended to invalid.
// The caller rejects the request when invalid is not empty.
ImportExclusions parse_import_exclusions(const std::vector<std::string>& entries,
                                         std::vector<std::string>& invalid) {
  ImportExclusions out;
  for (const auto& entry : entries) {
    auto dots = std::count(entry.begin(), entry.end(), '.');
    if (entry.empty() || dots > 1) {
      invalid.push_back(entry);
    } else if (dots == 0) {
      out.tables.insert(entry);
    } else {
      auto dot = entry.find('.');
      std::string schema = entry.substr(0, dot);
      std::string table = entry.substr(dot + 1);
      if (schema.empty() || table.empty()) {
        invalid.push_back(entry);
      } else {
        out.qualified.emplace(schema, table);
      }
    }
  }
  return out;
}

// Type text of a column as imported: an enum becomes its schema-qualified name, with the table's
// schema when the enum schema is absent.
std::string import_type_text(const ColumnInfo& column, const std::string& table_schema) {
  if (column.enum_name) return column.enum_schema.value_or(table_schema) + "." + *column.enum_name;
  std::string lowered = util::py_lower(util::py_strip(column.type));
  // Compared after trimming and lower-casing, so " Timestamp Without Time Zone " also maps to
  // TIMESTAMP.
  if (lowered == "timestamp without time zone") return "TIMESTAMP";
  if (lowered == "timestamp with time zone") return "TIMESTAMP WITH TIME ZONE";
  // The catalog's import form is upper case already; an array of enums keeps its names' case.
  return column.type;
}

// The canonical token is stored only when it equals one of the five canonical constants below
// (JSON, JSONB, TIMESTAMP, TIMESTAMP WITH TIME ZONE, UUID); any other type keeps its text as
// given.
std::string stored_type_text(std::string_view type_text) {
  std::string token = logic::canonicalize_postgres_type_token(type_text);
  if (token == logic::CANONICAL_JSON || token == logic::CANONICAL_JSONB ||
      token == logic::CANONICAL_TIMESTAMP || token == logic::CANONICAL_TIMESTAMP_TZ ||
      token == logic::CANONICAL_UUID) {
    return token;
  }
  return std::string(type_text);
}

// Assigns reusable check rules to columns. A check constraint counts only when exactly one
// (column, rule) pair matches it. A column matched to two different rules, or named in an
// ambiguous match, gets no rule at all, even if another check matched it cleanly. A table without
// check constraints gives no result and no warnings.
std::map<std::string, std::string> match_check_rules(const TableCatalog& table,
                                                     std::span<const model::CheckRule> rules,
                                                     bool rules_loaded, std::vector<std::string>& warnings) {
  std::map<std::string, std::string> result;
  if (table.check_constraints.empty()) return result;
  const std::string prefix = "skipped reusable check " + table.schema + "." + table.name + ".";
  auto label = [&](const CheckConstraint& check) { return prefix + check.name.value_or("<unnamed>"); };
  if (!rules_loaded || rules.empty()) {
    for (const auto& check : table.check_constraints)
      warnings.push_back(label(check) + ": tech.checks is empty");
    return result;
  }
  // Rules with a blank check_rule can never be assigned, so they are left out before matching.
  std::vector<model::CheckRule> named;
  for (const auto& rule : rules) {
    if (!util::is_blank(rule.check_rule)) named.push_back(rule);
  }

  std::map<std::string, std::string> matched;
  std::set<std::string> ambiguous;
  for (const auto& check : table.check_constraints) {
    // Check constraints without text are skipped without a warning.
    if (util::is_blank(check.sqltext)) continue;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& column : table.columns) {
      if (column.name.empty()) continue;
      for (const auto& rule : named) {
        // Each rule is tested alone through a one-element span, so a hit tells which rule matched.
        if (!logic::find_check_rule_matches(check.sqltext, column.name, std::span(&rule, 1)).empty()) {
          pairs.emplace_back(column.name, util::py_strip(rule.check_rule));
        }
      }
    }
    if (pairs.empty()) {
      warnings.push_back(label(check) + ": no matching tech.checks rule");
    } else if (pairs.size() > 1) {
      std::vector<std::string> texts;
      for (const auto& [column, rule] : pairs) {
        texts.push_back(column + ":" + rule);
        ambiguous.insert(column);
      }
      std::sort(texts.begin(), texts.end());
      warnings.push_back(label(check) + ": ambiguous matches (" + util::join(texts, ", ") + ")");
    } else {
      const auto& [column, rule] = pairs.front();
      auto it = matched.find(column);
      // The same rule matched again from another check is accepted; a different rule for the same
      // column makes the column ambiguous.
      if (it != matched.end() && it->second != rule) {
        warnings.push_back(label(check) + ": column " + column + " has multiple rule matches (" + it->second +
                           ", " + rule + ")");
        ambiguous.insert(column);
      } else {
        matched[column] = rule;
      }
    }
  }
  for (const auto& [column, rule] : matched) {
    if (!ambiguous.count(column)) result[column] = rule;
  }
  return result;
}

// Turns unique constraints and plain indexes into tech.indexes rows. taken holds names already
// used, so an index that shares a name with a unique constraint, an exclusion constraint or an
// earlier index is skipped. Anything covering exactly the primary-key columns, or named like the
// key, is left out because the PK already expresses it.
std::vector<ImportedIndex> collect_table_indexes(const TableCatalog& table,
                                                 std::vector<std::string>& warnings) {
  std::vector<ImportedIndex> out;
  std::set<std::string> taken;
  const std::optional<std::string>& pk_name = table.primary_key.name;
  const std::set<std::string> pk_set(table.primary_key.columns.begin(), table.primary_key.columns.end());
  const std::string prefix = table.schema + "." + table.name + ".";

  for (const auto& unique : table.unique_constraints) {
    // Unique constraints come first, so an index with the same name (usually the one backing the
    // constraint) is later skipped through taken.
    if (unique.name.empty() || (pk_name && unique.name == *pk_name)) continue;
    if (unique.columns.empty()) {
      warnings.push_back(prefix + unique.name + ": missing columns");
      continue;
    }
    if (std::set<std::string>(unique.columns.begin(), unique.columns.end()) == pk_set) continue;
    if (!taken.insert(unique.name).second) continue;
    out.push_back(ImportedIndex{table.schema, table.name, unique.name, unique.columns, true, std::nullopt});
  }

  // An exclusion constraint is not kept (see collect_unkept_structure), and neither is its index.
  for (const auto& name : table.exclusion_constraints) taken.insert(name);

  for (const auto& index : table.indexes) {
    if (index.name.empty() || (pk_name && index.name == *pk_name) || taken.count(index.name)) continue;
    std::vector<std::string> columns;
    // An index with no listed columns counts as an expression index; so does one with any column
    // entry that has no name.
    bool expression = index.has_expressions || index.columns.empty();
    for (const auto& column : index.columns) {
      if (!column) {
        expression = true;
      } else {
        columns.push_back(*column);
      }
    }
    std::string reason;
    if (expression) {
      reason = "expression index is not supported";
    } else if (!index.include_columns.empty()) {
      reason = "INCLUDE columns are not supported";
    } else if (index.has_custom_opclass) {
      reason = "opclass is not supported";
    }
    // Unsupported indexes are skipped with a warning and their names are not added to taken.
    if (!reason.empty()) {
      warnings.push_back(prefix + index.name + ": " + reason);
      continue;
    }
    if (std::set<std::string>(columns.begin(), columns.end()) == pk_set) continue;
    std::optional<std::string> where;
    if (index.predicate) {
      std::string text = util::py_strip(*index.predicate);
      // Example: "  WHERE qty > 0" becomes "qty > 0"; a predicate that is empty after stripping
      // gives no Where value.
      if (util::ascii_lower(text.substr(0, 6)) == "where ") text = util::py_strip(text.substr(6));
      if (!text.empty()) where = text;
    }
    taken.insert(index.name);
    // A partial unique index is always an index; the marker tells a full one from a constraint.
    const bool unique_index = index.unique && !where && !index.backs_constraint;
    out.push_back(ImportedIndex{table.schema, table.name, index.name, std::move(columns), index.unique, where,
                                unique_index});
  }
  return out;
}

// One line per non-empty kind, in the fixed order below, as "<what> (<count>): <first five
// names>".
std::vector<std::string> UnkeptStructure::warnings() const {
  const std::pair<const std::vector<std::string>*, std::string_view> kinds[] = {
      {&identity_columns, "identity columns are imported as plain columns without their identity"},
      {&generated_columns, "generated columns are imported as plain columns without their expression"},
      {&index_methods, "index methods other than btree are not kept; the indexes are imported as btree"},
      {&ordered_index_keys, "descending and NULLS FIRST/LAST index keys are imported in ascending order"},
      {&foreign_key_actions, "foreign-key ON DELETE/ON UPDATE actions are not kept"},
      {&deferrable_foreign_keys, "deferrable foreign keys are imported as not deferrable"},
      {&composite_foreign_keys, "composite foreign keys are not kept"},
      {&exclusion_constraints, "exclusion constraints are not kept"},
  };
  std::vector<std::string> out;
  for (const auto& [objects, what] : kinds) {
    if (objects->empty()) continue;
    out.push_back(std::string(what) + " (" + std::to_string(objects->size()) + "): " + first_few(*objects));
  }
  return out;
}

// Records structure of one table that the sheets cannot keep. Only imported indexes are checked,
// because skipped ones already produced their own warning.
void collect_unkept_structure(const TableCatalog& table, const std::vector<ImportedIndex>& imported_indexes,
                              UnkeptStructure& out) {
  const std::string prefix = table.schema + "." + table.name + ".";
  for (const auto& column : table.columns) {
    if (column.identity != IdentityKind::none) out.identity_columns.push_back(prefix + column.name);
    if (column.generated_expr) out.generated_columns.push_back(prefix + column.name);
  }
  for (const auto& imported : imported_indexes) {
    const auto index = std::find_if(table.indexes.begin(), table.indexes.end(),
                                    [&](const IndexInfo& i) { return i.name == imported.name; });
    if (index == table.indexes.end()) continue;
    // An empty method is not reported; only a named method other than btree is.
    if (!index->method.empty() && index->method != "btree")
      out.index_methods.push_back(prefix + index->name + " (" + index->method + ")");
    if (index->has_ordered_keys()) out.ordered_index_keys.push_back(prefix + index->name);
  }
  for (const auto& fk : table.foreign_keys) {
    const std::string name = prefix + fk.name.value_or("<unnamed>");
    // A composite key is reported only as composite; its actions and deferrability are not
    // checked.
    if (fk.columns.size() > 1) {
      out.composite_foreign_keys.push_back(name);
      continue;
    }
    std::vector<std::string> actions;
    // Any action text other than "NO ACTION" is reported, with its action text as given.
    if (fk.on_delete != "NO ACTION") actions.push_back("ON DELETE " + fk.on_delete);
    if (fk.on_update != "NO ACTION") actions.push_back("ON UPDATE " + fk.on_update);
    if (!actions.empty()) out.foreign_key_actions.push_back(name + " (" + util::join(actions, ", ") + ")");
    if (fk.deferrable) {
      out.deferrable_foreign_keys.push_back(
          name + (fk.initially_deferred ? " (INITIALLY DEFERRED)" : " (INITIALLY IMMEDIATE)"));
    }
  }
  for (const auto& name : table.exclusion_constraints) out.exclusion_constraints.push_back(prefix + name);
}

// Keeps non-key columns in place and refills the positions held by key columns with the key in key
// order. Columns [name, b, a, qty] with key [a, b] give [name, a, b, qty]. Key columns missing
// from the table are ignored.
std::vector<std::string> order_columns_for_sheet(const std::vector<std::string>& columns,
                                                 const std::vector<std::string>& pk_columns) {
  std::vector<std::string> out = columns;
  std::vector<std::string> key_in_table;
  for (const auto& key : pk_columns) {
    if (std::find(columns.begin(), columns.end(), key) != columns.end()) key_in_table.push_back(key);
  }
  std::size_t next = 0;
  for (auto& name : out) {
    if (std::find(key_in_table.begin(), key_in_table.end(), name) != key_in_table.end()) {
      name = key_in_table[next++];
    }
  }
  return out;
}

// Copies Domain and Color from the existing tables sheet into the new rows. A value is copied only
// when the old one is non-blank and the new cell is empty; every other cell of the new row stays
// as read from the database.
void carry_over_table_attributes(std::vector<util::JsonObject>& new_rows,
                                 const std::vector<util::JsonObject>& existing_rows) {
  struct Key {
    std::string qualified;
    std::string schema;
    std::string table;
  };
  std::vector<Key> keys;
  for (const auto& row : existing_rows) {
    Key key{util::py_strip(cell_text(row, "QualifiedTable")), util::py_strip(cell_text(row, "Schema")),
            util::py_strip(cell_text(row, "Table"))};
    // When either Schema or Table is empty, both are taken from QualifiedTable split at its first
    // dot; a qualified text without a dot leaves them as they were.
    if ((key.schema.empty() || key.table.empty())) {
      auto dot = key.qualified.find('.');
      if (dot != std::string::npos) {
        key.schema = key.qualified.substr(0, dot);
        key.table = key.qualified.substr(dot + 1);
      }
    }
    keys.push_back(std::move(key));
  }

  // Lookup order: exact qualified name, exact schema and table (in both the last matching row
  // wins), then case-insensitive qualified name, then case-insensitive schema and table. The
  // case-insensitive steps accept only a unique match.
  auto find_existing = [&](const std::string& schema, const std::string& table) -> const JsonObject* {
    const std::string qualified = schema + "." + table;
    const JsonObject* found = nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].qualified == qualified) found = &existing_rows[i];  // the later one wins
    }
    if (found) return found;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].schema == schema && keys[i].table == table) found = &existing_rows[i];
    }
    if (found) return found;
    auto single = [&](auto&& predicate) -> const JsonObject* {
      const JsonObject* hit = nullptr;
      int count = 0;
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (predicate(keys[i])) {
          hit = &existing_rows[i];
          ++count;
        }
      }
      return count == 1 ? hit : nullptr;
    };
    const std::string lower_qualified = util::py_lower(qualified);
    if (const JsonObject* hit =
            single([&](const Key& k) { return util::py_lower(k.qualified) == lower_qualified; })) {
      return hit;
    }
    const std::string lower_schema = util::py_lower(schema);
    const std::string lower_table = util::py_lower(table);
    return single([&](const Key& k) {
      return !k.schema.empty() && util::py_lower(k.schema) == lower_schema &&
             util::py_lower(k.table) == lower_table;
    });
  };

  for (auto& row : new_rows) {
    const JsonObject* existing = find_existing(cell_text(row, "Schema"), cell_text(row, "Table"));
    if (existing == nullptr) continue;
    for (std::string_view key : {std::string_view("Domain"), std::string_view("Color")}) {
      std::string old_value = util::py_strip(cell_text(*existing, key));
      if (!old_value.empty() && cell_text(row, key).empty()) row.set(std::string(key), Json(old_value));
    }
  }
}

// Validates the staged sheets as a whole project. They are copied into a scratch project beside
// .korvel/import-check, so the live store is never parsed. The scratch directory is removed by the
// guard on every return or throw.
TempValidation validate_temp_ssot(const fs::path& project_root, const fs::path& temp_data_dir) {
  fs::path scratch = make_scratch_dir(storage::get_korvel_dir(project_root) / "import-check");
  DirGuard guard(scratch, "db.import.validate_temp_ssot.cleanup");
  fs::path data = storage::get_data_dir(scratch);
  fs::create_directories(data.parent_path());
  fs::copy(temp_data_dir, data, fs::copy_options::recursive);

  TempValidation out;
  model::Project project;
  try {
    project = logic::parse_project(scratch);
  } catch (const logic::ProjectParseError& error) {
    out.diagnostics = error.diagnostics();
    return out;
  }
  for (const auto& finding : logic::validate_project(project, scratch)) {
    logic::Diagnostic diagnostic = finding.to_diagnostic();
    // Only error severity marks the import invalid; warnings are collected but do not block it.
    if (diagnostic.severity == logic::Severity::error) out.has_errors = true;
    out.diagnostics.push_back(std::move(diagnostic));
  }
  out.valid = !out.has_errors;
  return out;
}

namespace {

// Runs one import. Request checks, settings and connection come first and return invalid_input
// with only the schema count in the metrics. Staging creation failure returns failed. Everything
// after that runs in one try block, and any exception becomes IMPORT_ERROR with its message
// cleaned of the password. Every early return before commit leaves the staging to be discarded, so
// the live store stays as it was.
ImportResult import_into_store(const fs::path& project_root, const storage::KorvelDbConfig& db_cfg,
                               const std::vector<std::string>& schemas,
                               const std::vector<std::string>& ref_tables,
                               const std::vector<std::string>& exclude_tables, bool confirm_overwrite,
                               const ConfirmValidationErrors& confirm_validation_errors,
                               util::ProgressSink* progress) {
  util::ProgressSink& sink = progress ? *progress : util::null_progress_sink();
  ImportMetrics base;
  base.schemas = static_cast<long long>(schemas.size());

  if (schemas.empty()) {
    return invalid_input(
        error_diagnostic("IMPORT_SCHEMAS_REQUIRED",
                         "schemas are not specified (use --schemas or database.import_schemas)"),
        base);
  }
  std::vector<std::string> invalid;
  ImportExclusions exclusions = parse_import_exclusions(exclude_tables, invalid);
  if (!invalid.empty()) {
    return invalid_input(error_diagnostic("IMPORT_EXCLUDE_TABLES_INVALID",
                                          "invalid --exclude-tables entries: " + util::join(invalid, ", ") +
                                              " (expected table or schema.table)"),
                         base);
  }
  // An existing sheet file directly in the data directory needs explicit confirmation before it is
  // replaced.
  if (!confirm_overwrite && has_jsonl_file(storage::get_data_dir(project_root))) {
    return invalid_input(
        error_diagnostic("IMPORT_OVERWRITE_REQUIRED",
                         ".korvel/data already contains JSONL. Re-run with --confirm-overwrite to replace"),
        base);
  }

  ConnectionSettings settings;
  try {
    settings = require_connection_settings(db_cfg);
  } catch (const DbError& error) {
    return invalid_input(error_diagnostic("IMPORT_CONFIG_ERROR", error.what()), base);
  }
  std::optional<Connection> connection;
  try {
    // The connection is held in an optional so CatalogReader can refer to it for the rest of the
    // function.
    connection.emplace(Connection::open(settings));
  } catch (const std::exception& error) {
    return invalid_input(
        error_diagnostic("IMPORT_DB_CONNECT_FAILED",
                         "Failed to connect to DB: " + sanitize_message(error.what(), settings.password)),
        base);
  }
  CatalogReader reader(*connection);

  // Removed by its destructor unless switched in.
  std::optional<util::StagedDir> staging;
  try {
    staging.emplace(storage::get_data_dir(project_root));
  } catch (const std::exception& error) {
    ImportResult result;
    result.status = ImportStatus::failed;
    result.diagnostics.push_back(error_diagnostic("IMPORT_ERROR", error.what()));
    result.metrics = base;
    return result;
  }

  try {
    Discovery discovery = discover(project_root, reader, schemas, ref_tables, exclusions, sink);
    // Reference-table errors stop the import as invalid input before any rows are read or sheets
    // written.
    if (!discovery.ref_errors.empty()) {
      ImportResult result;
      result.status = ImportStatus::invalid_input;
      result.diagnostics = discovery.ref_errors;
      result.metrics = discovery.metrics;
      return result;
    }

    sink.start_stage("Import ref tables", static_cast<long long>(discovery.resolved_refs.size()));
    std::vector<RefTableData> refs;
    for (const auto& [schema, table] : discovery.resolved_refs) {
      refs.push_back(read_ref_table(reader, schema, table));
      sink.advance(schema + "." + table);
    }
    discovery.metrics.ref_tables = static_cast<long long>(refs.size());

    std::vector<std::string> meta_warnings =
        write_staged_sheets(project_root, staging->path(), build_sheets(discovery, refs));

    TempValidation validation = validate_temp_ssot(project_root, staging->path());
    // Not valid without errors is the parse-failure case of validate_temp_ssot, and it fails
    // without asking the caller.
    if (!validation.valid && !validation.has_errors) {
      ImportResult result;
      result.status = ImportStatus::failed;
      result.diagnostics = std::move(validation.diagnostics);
      result.warnings = failure_warnings(discovery);
      result.metrics = discovery.metrics;
      return result;
    }
    if (validation.has_errors) {
      // An empty callback or a false answer rejects the import; only an explicit acceptance
      // commits data that has validation errors.
      bool accepted = confirm_validation_errors && confirm_validation_errors(validation.diagnostics);
      if (!accepted) {
        ImportResult result;
        result.status = ImportStatus::failed;
        result.diagnostics = std::move(validation.diagnostics);
        result.warnings = failure_warnings(discovery);
        result.metrics = discovery.metrics;
        return result;
      }
    }

    // Only here does the staged directory replace the data directory. On success the validation
    // diagnostics are not returned.
    staging->commit();

    ImportResult result;
    result.status = ImportStatus::success;
    // Success warnings in order: metadata, reusable checks, skipped indexes prefixed "skipped
    // index ", then unkept structure.
    result.warnings = std::move(meta_warnings);
    result.warnings.insert(result.warnings.end(), discovery.check_warnings.begin(),
                           discovery.check_warnings.end());
    for (const auto& warning : discovery.index_warnings)
      result.warnings.push_back("skipped index " + warning);
    for (auto& warning : discovery.unkept.warnings()) result.warnings.push_back(std::move(warning));
    result.metrics = discovery.metrics;
    return result;
  } catch (const std::exception& error) {
    util::log_debug(std::string("Import failed: ") + util::error_type_name(error) + ": " +
                    sanitize_message(error.what(), settings.password));
    ImportResult result;
    result.status = ImportStatus::failed;
    result.diagnostics.push_back(
        error_diagnostic("IMPORT_ERROR", sanitize_message(error.what(), settings.password)));
    // Metrics fall back to the request's schema count, because discovery may not have finished.
    result.metrics = base;
    return result;
  }
}

}  // namespace

// Schemas given in the request override database.import_schemas from the configuration. The
// project lock is held for the whole import, and data_dir is set on every result, including
// failures.
ImportResult run_import(const ImportRequest& request) {
  const std::vector<std::string>& schemas =
      request.schemas.empty() ? request.db.import_schemas : request.schemas;
  storage::ProjectLock lock(request.project_root);
  ImportResult result =
      import_into_store(request.project_root, request.db, schemas, request.ref_tables, request.exclude_tables,
                        request.confirm_overwrite, request.confirm_validation_errors, request.progress);
  result.data_dir = storage::get_data_dir(request.project_root);
  return result;
}

}  // namespace korvel::db
