/*
 * Turns the project's `ref.*` sheets into upsert SQL files for an Alembic environment.
 * generate_reference_data_sql_files lists the sheet files and reads the `tables` and `columns`
 * sheets once into SsotTableMetadata. For each sheet it drops rows lacking key values, sorts the
 * rest with sort_reference_rows, renders them with build_upsert_sql and sql_literal, and writes
 * one file per table. The written tables are then ordered by reference_load_order from the FK
 * parents in the metadata, and their paths come back in that order with the skip log and any cycle
 * warning.
 */
#include "korvel/migrations/reference_data.hpp"

#include <algorithm>
#include <cmath>

#include "korvel/db/connection.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::migrations {

namespace {

constexpr std::string_view k_ref_prefix = "ref.";
constexpr std::string_view k_sheet_suffix = ".jsonl";

// A missing header gives an empty text; otherwise the value's text form with surrounding
// whitespace stripped, so a cell holding only spaces also reads as empty to callers.
std::string cell_text(const util::JsonObject& row, std::string_view header) {
  const util::Json* value = row.find(header);
  if (!value) return {};
  return util::py_strip(util::value_text_form(*value));
}

// Compared after lowercasing, so "YES", "True" and "1" all mark a key column; any other text, an
// empty cell included, does not.
bool is_pk_marker(std::string_view text) {
  const std::string lowered = util::py_lower(text);
  return lowered == "1" || lowered == "yes" || lowered == "true" || lowered == "✓";
}

template <typename T>
void push_unique(std::vector<T>& items, const T& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string canonical_json_text(const util::Json& value) {
  util::JsonFormat format;
  format.sort_keys = true;
  return util::dump_json(value, format);
}

// Wraps text in single quotes and doubles each quote and each percent sign, so 50% off's becomes
// '50%% off''s'; no other character is escaped.
std::string text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '%') out += c;
    out += c;
  }
  out += '\'';
  return out;
}

// Matches by substring of the lowercased type, so "VARCHAR(20)" and "character varying" keep
// blanks through "char", while "integer" or "date" do not; an empty type keeps them too.
bool keeps_blank_text(std::string_view column_type) {
  const std::string type = util::collapse_whitespace(util::py_lower(column_type));
  if (type.empty()) return true;
  for (std::string_view word : {"char", "text", "json", "jsonb", "xml", "uuid"}) {
    if (type.find(word) != std::string::npos) return true;
  }
  return false;
}

// A key value is missing when the key column is absent, null or a blank text; a row with such a
// value cannot be upserted by its key.
bool is_missing_key_value(const util::Json* value) {
  return !value || value->is_null() || (value->is_string() && util::is_blank(value->as_string()));
}

// Key columns first, then every column in SSOT order, so key columns appear twice; an absent
// column sorts as "null". Rows compare by this list element by element, so key values decide the
// order and the other columns only break ties.
std::vector<std::string> sort_keys_of(const util::JsonObject& row, const ReferenceTableMeta& meta) {
  std::vector<std::string> keys;
  keys.reserve(meta.pk_columns.size() + meta.columns.size());
  for (const auto* columns : {&meta.pk_columns, &meta.columns}) {
    for (const std::string& column : *columns) {
      const util::Json* value = row.find(column);
      keys.push_back(value ? stable_key(*value) : stable_key(util::Json()));
    }
  }
  return keys;
}

// The last component of the Alembic root, so that paths read relative to its parent.
std::string environment_folder_name(const fs::path& alembic_root) {
  fs::path normal = util::absolute_path(alembic_root);
  // A path ending in a separator has an empty file name, so "/proj/migrations/" steps up to give
  // "migrations", the same as "/proj/migrations".
  if (normal.filename().empty()) normal = normal.parent_path();
  return normal.filename().generic_string();
}

// Sheet ids are file names of the form ref.<table>.jsonl with the suffix removed; a name with
// nothing after the prefix, such as "ref.jsonl" or "ref..jsonl", is skipped. A missing data
// directory yields no ids, and sorting makes the result independent of directory order.
std::vector<std::string> reference_sheet_ids(const fs::path& data_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  if (!fs::is_directory(data_dir, ec)) return ids;
  for (const fs::directory_entry& entry : fs::directory_iterator(data_dir)) {
    if (!entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (!util::starts_with(name, k_ref_prefix) || !util::ends_with(name, k_sheet_suffix)) continue;
    std::string sheet_id = name.substr(0, name.size() - k_sheet_suffix.size());
    if (sheet_id.size() <= k_ref_prefix.size()) continue;
    ids.push_back(std::move(sheet_id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Table rows map a bare name to its qualified name, from QualifiedTable or built as Schema.Table;
// a row giving neither is ignored, and a later row of that name may still supply one. Column rows
// are grouped by their own QualifiedTable, not through that map.
SsotTableMetadata read_ssot_table_metadata(std::span<const util::JsonObject> table_rows,
                                           std::span<const util::JsonObject> column_rows) {
  SsotTableMetadata meta;
  for (const util::JsonObject& row : table_rows) {
    const std::string table = cell_text(row, "Table");
    if (table.empty() || meta.qualified_names.contains(table)) continue;
    std::string qualified = cell_text(row, "QualifiedTable");
    if (qualified.empty()) {
      const std::string schema = cell_text(row, "Schema");
      if (!schema.empty()) qualified = schema + "." + table;
    }
    if (!qualified.empty()) meta.qualified_names.emplace(table, std::move(qualified));
  }
  for (const util::JsonObject& row : column_rows) {
    const std::string qualified = cell_text(row, "QualifiedTable");
    const std::string column = cell_text(row, "Column");
    if (qualified.empty() || column.empty()) continue;
    ReferenceTableMeta& table = meta.tables[qualified];
    // A column listed again keeps its first position and type, but a later row can still mark it
    // as a key column or add an FK parent.
    if (std::find(table.columns.begin(), table.columns.end(), column) == table.columns.end()) {
      table.columns.push_back(column);
      table.column_types.emplace(column, cell_text(row, "Type"));
    }
    if (is_pk_marker(cell_text(row, "PK"))) push_unique(table.pk_columns, column);
    const std::string fk = cell_text(row, "FK");
    // The FK text is read as schema.table.column and cut before the second dot: "ref.country.code"
    // gives parent "ref.country". With a single dot the whole text is the parent; text with no dot
    // is ignored.
    const std::size_t first_dot = fk.find('.');
    if (first_dot != std::string::npos) {
      const std::size_t second_dot = fk.find('.', first_dot + 1);
      const std::string parent = fk.substr(0, second_dot);
      if (parent != qualified) table.fk_parents.insert(parent);
    }
  }
  return meta;
}

// Texts are returned unchanged and all keys compare as text, so numbers sort by their digits: key
// "10" comes before "9".
std::string stable_key(const util::Json& value) {
  switch (value.type()) {
    case util::Json::Type::null:
      return "null";
    case util::Json::Type::boolean:
      return value.as_bool() ? "True" : "False";
    case util::Json::Type::integer:
      return std::to_string(value.as_int());
    case util::Json::Type::number:
      return util::python_float_repr(value.as_float());
    case util::Json::Type::array:
    case util::Json::Type::object:
      return canonical_json_text(value);
    case util::Json::Type::string:
      return value.as_string();
  }
  return {};
}

util::Json normalize_blank(const util::Json& value, std::string_view column_type) {
  if (value.is_string() && util::is_blank(value.as_string()) && !keeps_blank_text(column_type)) return {};
  return value;
}

// Arrays and objects become their key-sorted JSON text in quotes, so equal objects give the same
// literal; integers and finite floats are written bare, floats in Python's repr form.
std::string sql_literal(const util::Json& value) {
  switch (value.type()) {
    case util::Json::Type::null:
      return "NULL";
    case util::Json::Type::boolean:
      return value.as_bool() ? "TRUE" : "FALSE";
    case util::Json::Type::integer:
      return std::to_string(value.as_int());
    case util::Json::Type::number: {
      const double number = value.as_float();
      // PostgreSQL reads 'inf', '-inf' and 'nan' as float input, never as bare words.
      if (!std::isfinite(number)) return text_literal(util::python_float_repr(number));
      return util::python_float_repr(number);
    }
    case util::Json::Type::array:
    case util::Json::Type::object:
      return text_literal(canonical_json_text(value));
    case util::Json::Type::string:
      return text_literal(value.as_string());
  }
  return "NULL";
}

// Produces one multi-row INSERT with ON CONFLICT on the key columns, listing every SSOT column in
// SSOT order; a column absent from a row becomes NULL. When every column is a key column there is
// nothing to update, so existing rows are left as they are with DO NOTHING.
// generate_reference_data_sql_files passes only non-empty row lists.
std::string build_upsert_sql(std::string_view schema, std::string_view table, const ReferenceTableMeta& meta,
                             std::span<const util::JsonObject> rows) {
  auto quoted_list = [](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
      if (!out.empty()) out += ", ";
      out += db::quote_ident(name);
    }
    return out;
  };

  std::string sql = "INSERT INTO " + db::quote_ident(schema) + "." + db::quote_ident(table) + " (" +
                    quoted_list(meta.columns) + ")\nVALUES\n";
  bool first_row = true;
  for (const util::JsonObject& row : rows) {
    if (!first_row) sql += ",\n";
    first_row = false;
    sql += "    (";
    bool first_value = true;
    for (const std::string& column : meta.columns) {
      if (!first_value) sql += ", ";
      first_value = false;
      const util::Json* value = row.find(column);
      // A column with no recorded type is read as type "", which keeps blank texts.
      const auto type = meta.column_types.find(column);
      sql += sql_literal(value ? normalize_blank(*value, type == meta.column_types.end() ? "" : type->second)
                               : util::Json());
    }
    sql += ")";
  }
  sql += "\nON CONFLICT (" + quoted_list(meta.pk_columns) + ") ";
  std::string updates;
  for (const std::string& column : meta.columns) {
    if (std::find(meta.pk_columns.begin(), meta.pk_columns.end(), column) != meta.pk_columns.end()) continue;
    if (!updates.empty()) updates += ", ";
    updates += db::quote_ident(column) + " = EXCLUDED." + db::quote_ident(column);
  }
  sql += updates.empty() ? "DO NOTHING" : "DO UPDATE SET " + updates;
  sql += ";\n";
  return sql;
}

// Each row's key list is built once and paired with the row; the pairs are stably sorted and the
// rows moved back, so rows with equal keys keep their sheet order.
void sort_reference_rows(std::vector<util::JsonObject>& rows, const ReferenceTableMeta& meta) {
  std::vector<std::pair<std::vector<std::string>, util::JsonObject>> keyed;
  keyed.reserve(rows.size());
  for (util::JsonObject& row : rows) keyed.emplace_back(sort_keys_of(row, meta), std::move(row));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  for (auto& [keys, row] : keyed) rows.push_back(std::move(row));
}

// Repeatedly takes the first table in name order whose pending parents are all placed, then
// removes it from every pending set. Parents outside `tables` and self-references are ignored.
// Example: tables {a, b, c} where a's parent is b give the order b, a, c.
LoadOrder reference_load_order(const std::set<std::string>& tables,
                               const std::map<std::string, std::set<std::string>>& parents) {
  std::map<std::string, std::set<std::string>> waiting_on;
  for (const std::string& table : tables) {
    std::set<std::string>& pending = waiting_on[table];
    if (auto it = parents.find(table); it != parents.end()) {
      for (const std::string& parent : it->second) {
        if (parent != table && tables.contains(parent)) pending.insert(parent);
      }
    }
  }
  LoadOrder order;
  while (!waiting_on.empty()) {
    // std::map iterates in byte order, which for UTF-8 is code-point order.
    auto ready =
        std::find_if(waiting_on.begin(), waiting_on.end(), [](const auto& e) { return e.second.empty(); });
    // No table is ready, so the rest form a cycle or depend on one; the partial order is thrown
    // away below.
    if (ready == waiting_on.end()) break;
    const std::string table = ready->first;
    waiting_on.erase(ready);
    order.tables.push_back(table);
    for (auto& [child, pending] : waiting_on) pending.erase(table);
  }
  if (waiting_on.empty()) return order;

  std::string remaining;
  for (const auto& [table, pending] : waiting_on) remaining += (remaining.empty() ? "" : ", ") + table;
  // On a cycle every table is returned in sorted name order. The warning lists only the tables
  // left unplaced, which includes those that merely depend on the cycle.
  order.tables.assign(tables.begin(), tables.end());
  order.cycle_warning =
      "Cyclic FK dependencies between ref tables: cannot resolve load order. Affected tables (or part of "
      "cycle): " +
      remaining + ". Fix load_sql_file(...) order manually in this migration.";
  return order;
}

ReferenceDataResult generate_reference_data_sql_files(const fs::path& project_root,
                                                      const fs::path& alembic_root) {
  ReferenceDataResult result;
  const std::vector<std::string> sheet_ids = reference_sheet_ids(storage::get_data_dir(project_root));
  // With no reference sheets the SSOT sheets are never read and no directory is created.
  if (sheet_ids.empty()) return result;

  const std::vector<util::JsonObject> table_rows = storage::read_sheet_rows(project_root, "tables");
  const std::vector<util::JsonObject> column_rows = storage::read_sheet_rows(project_root, "columns");
  const SsotTableMetadata ssot = read_ssot_table_metadata(table_rows, column_rows);

  const fs::path output_dir = alembic_root / "data" / "reference_data";
  // For an Alembic root "/proj/migrations" each path reads like
  // "migrations/data/reference_data/country.sql".
  const std::string relative_dir = environment_folder_name(alembic_root) + "/data/reference_data/";
  std::map<std::string, std::string> path_by_table;
  std::map<std::string, std::set<std::string>> parents;

  for (const std::string& sheet_id : sheet_ids) {
    const std::string table_name = sheet_id.substr(k_ref_prefix.size());
    const auto qualified = ssot.qualified_names.find(table_name);
    // A qualified name without a dot cannot be split into schema and table, so it is treated as
    // unmapped.
    if (qualified == ssot.qualified_names.end() || qualified->second.find('.') == std::string::npos) {
      result.log_lines.push_back("Skipping " + sheet_id + ": table mapping not found in SSOT.");
      continue;
    }
    const std::string& qualified_name = qualified->second;
    const std::size_t dot = qualified_name.find('.');
    const auto meta = ssot.tables.find(qualified_name);
    if (meta == ssot.tables.end() || meta->second.columns.empty()) {
      result.log_lines.push_back("Skipping " + sheet_id + ": column metadata not found in SSOT.");
      continue;
    }
    if (meta->second.pk_columns.empty()) {
      result.log_lines.push_back("Skipping " + sheet_id + ": PK columns not defined in SSOT.");
      continue;
    }
    std::vector<util::JsonObject> rows = storage::read_sheet_rows(project_root, sheet_id);
    if (rows.empty()) {
      result.log_lines.push_back("Skipping " + sheet_id + ": no data rows.");
      continue;
    }
    std::vector<util::JsonObject> keyed_rows;
    // Rows are moved out of `rows`; only rows with every key value present are kept, and each
    // dropped row adds one log line.
    for (util::JsonObject& row : rows) {
      const bool complete =
          std::none_of(meta->second.pk_columns.begin(), meta->second.pk_columns.end(),
                       [&](const std::string& pk) { return is_missing_key_value(row.find(pk)); });
      if (complete) {
        keyed_rows.push_back(std::move(row));
      } else {
        result.log_lines.push_back("Skipping row in " + sheet_id + ": missing PK value.");
      }
    }
    if (keyed_rows.empty()) {
      result.log_lines.push_back("Skipping " + sheet_id + ": no valid rows with PK values.");
      continue;
    }
    sort_reference_rows(keyed_rows, meta->second);
    const std::string sql = build_upsert_sql(qualified_name.substr(0, dot), qualified_name.substr(dot + 1),
                                             meta->second, keyed_rows);
    // The directory is created only once a file is about to be written, and each file is replaced
    // atomically.
    fs::create_directories(output_dir);
    util::write_file_atomic(output_dir / (table_name + ".sql"), sql);
    path_by_table[qualified_name] = relative_dir + table_name + ".sql";
    // Parents are kept per written table; reference_load_order ignores parents that were skipped
    // or never written.
    parents[qualified_name] = meta->second.fk_parents;
  }

  std::set<std::string> written;
  for (const auto& [table, path] : path_by_table) written.insert(table);
  // Every name in the order comes from path_by_table, so the at() lookup below cannot miss.
  LoadOrder order = reference_load_order(written, parents);
  for (const std::string& table : order.tables) result.sql_paths.push_back(path_by_table.at(table));
  result.cycle_warning = std::move(order.cycle_warning);
  return result;
}

}  // namespace korvel::migrations
