/*
 * Compares the live database with the parsed store and turns each difference into a diagnostic.
 * validate_db opens the connection, or returns a lone DB_CONN_ERROR, and hands it to Validator.
 * Validator::run first gathers the store's side (expected tables, column defaults, index rows,
 * enum labels, reference sheets) and preloads the catalog of each expected schema. It then checks
 * tables, enum types and reference-sheet keys in that order, with one progress item each. Index
 * predicates match by normalised text or, failing that, by letting the server print both forms
 * inside a rolled-back transaction; reference keys compare as typed JSON values through
 * compare_keys.
 */
#include "korvel/db/db_validation.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "korvel/db/catalog.hpp"
#include "korvel/db/connection.hpp"
#include "korvel/db/settings.hpp"
#include "korvel/db/version_table.hpp"
#include "korvel/logic/check_rules.hpp"
#include "korvel/logic/parser.hpp"
#include "korvel/logic/types.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::db {
namespace {

// Comparison form of a column default. The database prints a default with the casts it added
// ("'new'::character varying", "'0'::numeric"); the SSOT holds what the user wrote ("'new'",
// "0"), which is the same default.
std::string default_comparison_form(std::string_view value) {
  std::string text = logic::strip_literal_casts(util::collapse_whitespace(value));
  // The quotes come off only when the inside is a plain number (an optional minus, at least one
  // digit, at most one dot): "'-1.5'" becomes -1.5, while "'1.2.3'", "'-'" and "'new'" keep their
  // quotes.
  if (text.size() >= 3 && text.front() == '\'' && text.back() == '\'') {
    std::string_view inner = std::string_view(text).substr(1, text.size() - 2);
    std::size_t digits = 0;
    std::size_t pos = inner.starts_with('-') ? 1 : 0;
    bool dot = false;
    for (; pos < inner.size(); ++pos) {
      if (inner[pos] >= '0' && inner[pos] <= '9') {
        ++digits;
      } else if (inner[pos] == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    if (digits > 0 && pos == inner.size()) text = std::string(inner);
  }
  return logic::normalize_type_for_comparison(text);
}

using logic::DiagnosticSource;
using logic::Severity;

constexpr std::string_view k_tech_indexes_sheet = "tech.indexes";
constexpr std::string_view k_ref_sheet_prefix = "ref.";

// Only spaces are trimmed; callers pass text that has been through collapse_whitespace.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// True when the "(" at the start closes at the very end, as in "(a > 0)" but not in
// "(a > 0) AND (b > 0)". Parentheses inside quoted literals and identifiers do not count.
bool outer_parentheses_enclose_all(std::string_view text) {
  // Example "(a > 0) AND (b > 0)": depth returns to 0 at the first ")", which is not the last
  // character, so the result is false. Quoted characters are skipped, so "('(')" still counts as
  // enclosed.
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (quote != 0) {
      if (ch == quote) quote = 0;  // a doubled quote closes and reopens: same effect
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')') {
      --depth;
      if (depth < 0) return false;
      if (depth == 0 && i + 1 != text.size()) return false;
    }
  }
  // Unbalanced text or an unclosed quote gives false, so no parentheses are stripped from it.
  return depth == 0 && quote == 0;
}

// Lower-case letters only, because the callers pass lower-cased text.
bool is_word_byte(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; }

bool is_ident_start(char ch) {
  // Bytes from 0x80 up are accepted, so the UTF-8 bytes of a non-ASCII identifier stay part of the
  // name.
  return (ch >= 'a' && ch <= 'z') || ch == '_' || static_cast<unsigned char>(ch) >= 0x80;
}
bool is_ident_byte(char ch) { return is_ident_start(ch) || (ch >= '0' && ch <= '9') || ch == '$'; }

// Length of the type name of a cast ("text", "sales.order_state", "character varying(20)[]")
// starting at `at` in lower-case text, or 0.
std::size_t cast_type_length(std::string_view text, std::size_t at) {
  // Example: at the "c" of "character varying(20)[]" the name takes "character", the tail "
  // varying", then "(20)" and one "[]", 23 characters in all.
  std::size_t i = at;
  auto name_part = [&]() {
    if (i < text.size() && text[i] == '"') {
      const std::size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      return true;
    }
    if (i >= text.size() || !is_ident_start(text[i])) return false;
    while (i < text.size() && is_ident_byte(text[i])) ++i;
    return true;
  };
  // A name starting with neither a letter, an underscore nor a double quote is no type; 0 makes
  // the caller keep the "::" text as it is.
  if (!name_part()) return 0;
  while (i < text.size() && text[i] == '.') {
    ++i;
    if (!name_part()) return 0;
  }
  // Type names of several words, as PostgreSQL spells them in casts.
  for (std::string_view tail : {" varying", " precision", " without time zone", " with time zone"}) {
    if (text.substr(i, tail.size()) == tail) {
      i += tail.size();
      break;
    }
  }
  if (i < text.size() && text[i] == '(') {
    const std::size_t close = text.find(')', i);
    // An unclosed parenthesis makes the whole cast unrecognised instead of swallowing the rest of
    // the text.
    if (close == std::string_view::npos) return 0;
    i = close + 1;
  }
  while (text.substr(i, 2) == "[]") i += 2;
  return i - at;
}

// PostgreSQL prints the constants of a stored predicate with the casts it inferred
// ("status <> 'cancelled'::sales.order_state", "amount > 0::numeric"); a predicate written by
// hand has none. Casts on quoted and numeric constants are dropped; casts on anything else stay.
std::string strip_constant_casts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char ch = text[i];
    // end marks the constant just scanned. A digit counts as a constant only when no identifier
    // byte precedes it, so the 1 of "col1::text" is not one and that cast stays.
    std::size_t end = i;
    // A string literal runs to its closing quote, a doubled quote being part of it; an
    // unterminated literal runs to the end of the text.
    if (ch == '\'') {
      end = i + 1;
      while (end < text.size()) {
        if (text[end] == '\'') {
          if (end + 1 < text.size() && text[end + 1] == '\'') {
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        ++end;
      }
    } else if (ch >= '0' && ch <= '9' && (i == 0 || !is_ident_byte(text[i - 1]))) {
      while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    } else if (ch == '"') {
      // A quoted identifier is copied whole and any cast after it stays.
      const std::size_t close = text.find('"', i + 1);
      end = close == std::string_view::npos ? text.size() : close + 1;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    } else {
      out.push_back(ch);
      ++i;
      continue;
    }
    out.append(text.substr(i, end - i));
    i = end;
    // Repeats while another "::" follows, so "'a'::character varying::text" loses both casts and
    // becomes "'a'".
    while (text.substr(i, 2) == "::") {
      const std::size_t length = cast_type_length(text, i + 2);
      if (length == 0) break;
      i += 2 + length;
    }
  }
  return out;
}

// Null sorts first, then booleans and numbers together, then strings, then everything else.
int kind_rank(const util::Json& value) {
  switch (value.type()) {
    case util::Json::Type::null:
      return 0;
    case util::Json::Type::boolean:
    case util::Json::Type::integer:
    case util::Json::Type::number:
      return 1;
    case util::Json::Type::string:
      return 2;
    default:
      return 3;
  }
}

bool is_integral(const util::Json& value) { return value.is_int() || value.is_bool(); }

std::int64_t integral_value(const util::Json& value) {
  return value.is_bool() ? (value.as_bool() ? 1 : 0) : value.as_int();
}

// Mixed integer and float values meet as long double, so 1 and 1.0 compare equal; booleans count
// as 1 and 0.
long double numeric_value(const util::Json& value) {
  if (is_integral(value)) return static_cast<long double>(integral_value(value));
  return static_cast<long double>(value.as_float());
}

template <typename T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

using Key = std::vector<util::Json>;

// Orders keys by compare_keys, so a KeySet holds 1, 1.0 and true as one value.
struct KeyLess {
  bool operator()(const Key& a, const Key& b) const { return compare_keys(a, b) < 0; }
};

using KeySet = std::set<Key, KeyLess>;

// Text of a raw sheet cell: strings as they are, other values in their text form.
std::string cell_text(const util::JsonObject& row, std::string_view key) {
  const util::Json* value = row.find(key);
  // A missing cell gives an empty string, which callers treat like a blank cell.
  if (value == nullptr) return {};
  return util::value_text_form(*value);
}

DiagnosticSource table_source(const std::string& table, std::optional<std::string> column = std::nullopt,
                              std::optional<std::string> constraint = std::nullopt) {
  DiagnosticSource source;
  source.table = table;
  source.column = std::move(column);
  source.constraint = std::move(constraint);
  return source;
}

// qualified is the store's QualifiedTable text, under which column rows are grouped; schema and
// table are what the catalog is searched with.
struct ExpectedTable {
  std::string schema;
  std::string table;
  std::string qualified;
};

// raw_where keeps the text as written for the server-side comparison; where is the
// normalize_index_predicate form for the text comparison.
struct SsotIndex {
  std::string name;
  std::vector<std::string> columns;  // lower-cased
  bool unique = false;
  std::string where;  // normalised
  std::string raw_where;
};

struct DbIndex {
  std::vector<std::string> columns;  // trimmed, lower-cased
  bool unique = false;
  std::string where;  // normalised
  std::string raw_where;
};

class Validator {
 public:
  Validator(const model::Project& project, const fs::path& root,
            const storage::KorvelDbValidationConfig& settings, std::optional<long long> max_dml_diffs,
            util::ProgressSink& progress, Connection& conn)
      : m_project(project),
        m_root(root),
        m_settings(settings),
        m_max_dml_diffs(max_dml_diffs),
        m_progress(progress),
        m_conn(conn),
        m_catalog(conn) {
    // An empty configured default schema falls back to public for tables, indexes, enums and
    // reference sheets that name none.
    m_default_schema = settings.default_schema.empty() ? std::string("public") : settings.default_schema;
  }

  std::vector<DbValidationIssue> run();

 private:
  void add(std::string code, Severity severity, std::string message, DiagnosticSource source) {
    m_issues.push_back({std::move(code), std::move(message), severity, std::move(source)});
  }

  void collect_expected_tables();
  void collect_ssot_defaults();
  void check_index_contract();
  void collect_ssot_indexes();
  std::vector<std::string> list_ref_sheets() const;
  void collect_ssot_enums();

  void check_table(const ExpectedTable& expected);
  void check_columns(const std::string& q, const TableCatalog& db_table,
                     const std::vector<const model::Column*>& columns);
  void check_rules(const std::string& q, const TableCatalog& db_table,
                   const std::vector<const model::Column*>& columns);
  void check_primary_key(const std::string& q, const TableCatalog& db_table,
                         const std::vector<const model::Column*>& columns);
  void check_foreign_keys(const std::string& q, const std::string& schema, const TableCatalog& db_table,
                          const std::vector<const model::Column*>& columns);
  void check_indexes(const std::string& q, const ExpectedTable& expected, const TableCatalog& db_table,
                     const std::vector<const model::Column*>& columns);
  void check_enums();
  bool same_predicate_on_server(const ExpectedTable& expected, const std::string& ssot_where,
                                const std::string& db_where);
  void check_reference_data(const std::vector<std::string>& sheets);
  void check_reference_sheet(const std::string& sheet_id, const std::string& mode, long long limit);

  const model::Project& m_project;
  const fs::path& m_root;
  const storage::KorvelDbValidationConfig& m_settings;
  std::optional<long long> m_max_dml_diffs;
  util::ProgressSink& m_progress;
  Connection& m_conn;
  CatalogReader m_catalog;
  std::string m_default_schema;

  std::vector<DbValidationIssue> m_issues;
  std::vector<ExpectedTable> m_expected;
  // Tells expected tables from extra ones in run.
  std::set<std::pair<std::string, std::string>> m_expected_keys;
  std::vector<std::string> m_schemas;  // of the expected tables, in order of first appearance
  // Keyed by each column's qualified_table text and looked up with ExpectedTable::qualified.
  std::unordered_map<std::string, std::vector<const model::Column*>> m_columns_by_table;
  // Keyed by the stripped QualifiedTable and Column cells of the columns sheet; holds the Default
  // cell as stored.
  std::map<std::pair<std::string, std::string>, std::string> m_ssot_defaults;
  std::map<std::pair<std::string, std::string>, std::vector<SsotIndex>> m_ssot_indexes;
  // Schema and type name lower-cased, mapped to the store's labels, sorted.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> m_ssot_enums;
  std::map<std::string, const model::CheckRule*, std::less<>> m_rule_lookup;
};

// The collect steps must come first: check_table and the later checks read the maps they fill.
// Preloading each schema here runs the catalog queries before the progress stage starts.
std::vector<DbValidationIssue> Validator::run() {
  collect_expected_tables();
  collect_ssot_defaults();
  check_index_contract();
  collect_ssot_indexes();
  for (const auto& column : m_project.columns) m_columns_by_table[column.qualified_table].push_back(&column);
  m_rule_lookup = logic::build_check_rule_lookup(m_project.check_rules);

  for (const auto& schema : m_schemas) m_catalog.schema(schema);
  const std::vector<std::string> ref_sheets = list_ref_sheets();
  collect_ssot_enums();
  // One item per expected table, per SSOT enum type and per reference sheet, matching the advance
  // calls in the table loop, check_enums and check_reference_data.
  const auto total = static_cast<long long>(m_expected.size() + m_ssot_enums.size() + ref_sheets.size());
  m_progress.start_stage(k_validate_db_stage, total, k_validate_db_empty_message);

  const VersionTable version_table = project_version_table(m_root);
  for (const auto& schema : m_schemas) {
    std::vector<std::string> extra;
    for (const auto& name : m_catalog.table_names(schema)) {
      if (version_table.is(schema, name)) continue;
      if (!m_expected_keys.count({schema, name})) extra.push_back(name);
    }
    // Extras are sorted within a schema; schemas keep the order of their first expected table.
    std::sort(extra.begin(), extra.end());
    for (const auto& name : extra) {
      const std::string q = schema + "." + name;
      add("DB_TABLE_EXTRA", Severity::warning, "Extra table in DB: " + q, table_source(q));
    }
  }

  for (const auto& expected : m_expected) {
    m_progress.advance("table " + expected.schema + "." + expected.table);
    check_table(expected);
  }
  check_enums();
  check_reference_data(ref_sheets);
  // m_issues is moved out, so a Validator runs once.
  return std::move(m_issues);
}

void Validator::collect_expected_tables() {
  std::map<std::pair<std::string, std::string>, std::size_t> positions;
  for (const auto& row : m_project.tables) {
    std::string schema = util::py_strip(row.schema_name.empty() ? m_default_schema : row.schema_name);
    std::string qualified = row.qualified_table.empty() ? schema + "." + row.table : row.qualified_table;
    // A repeated (schema, table) keeps its first position and is checked once, but the
    // QualifiedTable text of its last row wins. The schema is stripped; the table name is used as
    // it stands.
    auto [it, inserted] = positions.emplace(std::make_pair(schema, row.table), m_expected.size());
    if (!inserted) {
      m_expected[it->second].qualified = std::move(qualified);
      continue;
    }
    if (std::find(m_schemas.begin(), m_schemas.end(), schema) == m_schemas.end()) m_schemas.push_back(schema);
    m_expected_keys.emplace(schema, row.table);
    m_expected.push_back({std::move(schema), row.table, std::move(qualified)});
  }
}

void Validator::collect_ssot_defaults() {
  // The Default text is taken as stored in the sheet; rows missing any of the three cells are
  // skipped, and a later row for the same column overwrites an earlier one.
  for (const auto& row : storage::read_sheet_rows(m_root, "columns")) {
    std::string table = util::py_strip(cell_text(row, "QualifiedTable"));
    std::string column = util::py_strip(cell_text(row, "Column"));
    std::string value = util::py_strip(cell_text(row, "Default"));
    if (table.empty() || column.empty() || value.empty()) continue;
    m_ssot_defaults[{std::move(table), std::move(column)}] = std::move(value);
  }
}

void Validator::check_index_contract() {
  std::set<std::string> seen;
  long long row_number = 0;
  // Counts the index rows from 1 in store order, so each finding points at its sheet row.
  for (const auto& index : m_project.tech_indexes) {
    ++row_number;
    auto source = [&](std::string_view column) {
      DiagnosticSource s;
      s.sheet_id = std::string(k_tech_indexes_sheet);
      s.row_number = row_number;
      s.column = std::string(column);
      return s;
    };
    const std::string name = util::py_strip(index.index_name);
    // The first row with a name is accepted and each later one is reported; blank names never
    // count as duplicates.
    if (!name.empty() && !seen.insert(name).second) {
      add("DB_INDEX_CONTRACT", Severity::error, "Duplicate IndexName '" + name + "' in tech.indexes",
          source("IndexName"));
    }
    // At most one column finding per row, the token check first.
    if (!index.invalid_column_tokens().empty()) {
      add("DB_INDEX_CONTRACT", Severity::error, std::string(model::INDEX_COLUMNS_CONTRACT_MESSAGE),
          source("Columns"));
    } else if (index.has_mixed_table_tokens()) {
      add("DB_INDEX_CONTRACT", Severity::error, std::string(model::INDEX_SINGLE_TABLE_CONTRACT_MESSAGE),
          source("Columns"));
    }
  }
}

void Validator::collect_ssot_indexes() {
  std::set<std::string> taken;
  for (const auto& index : m_project.tech_indexes) {
    std::string name = util::py_strip(index.index_name);
    // The same filter as check_index_contract: only the first row of each name, and only rows
    // without a column finding, are compared with the database, so a contract error is not
    // reported again as a mismatch.
    if (name.empty() || taken.count(name)) continue;
    if (!index.invalid_column_tokens().empty() || index.has_mixed_table_tokens()) continue;
    taken.insert(name);
    const std::string qualified = index.qualified_table();
    std::string schema;
    std::string table = qualified;
    // Split at the first dot: "sales.orders" gives schema sales and table orders, and a name
    // without a dot goes to the default schema. The schema keeps its case; columns are
    // lower-cased.
    if (auto dot = qualified.find('.'); dot != std::string::npos) {
      schema = qualified.substr(0, dot);
      table = qualified.substr(dot + 1);
    }
    if (schema.empty()) schema = m_default_schema;
    SsotIndex entry;
    entry.name = std::move(name);
    for (const auto& column : index.columns_list())
      entry.columns.push_back(util::py_lower(util::py_strip(column)));
    entry.unique = index.is_unique();
    entry.where = normalize_index_predicate(index.where);
    entry.raw_where = util::py_strip(index.where);
    m_ssot_indexes[{std::move(schema), std::move(table)}].push_back(std::move(entry));
  }
}

std::vector<std::string> Validator::list_ref_sheets() const {
  std::vector<std::string> sheets;
  std::error_code ec;
  // The error_code overloads keep a missing or unreadable data directory from throwing; it yields
  // no sheets.
  for (const auto& entry : fs::directory_iterator(storage::get_data_dir(m_root), ec)) {
    const std::string file = entry.path().filename().string();
    if (!util::starts_with(file, k_ref_sheet_prefix) || !util::ends_with(file, ".jsonl")) continue;
    if (!entry.is_regular_file(ec)) continue;
    // "ref.currency.jsonl" becomes the sheet id "ref.currency"; the ids are sorted, so sheets are
    // checked and reported in name order.
    sheets.push_back(file.substr(0, file.size() - std::string_view(".jsonl").size()));
  }
  std::sort(sheets.begin(), sheets.end());
  return sheets;
}

void Validator::collect_ssot_enums() {
  for (const auto& row : m_project.tech_enums) {
    std::string type = util::py_lower(util::py_strip(row.enum_type));
    if (type.empty()) continue;
    std::string schema =
        util::py_lower(util::py_strip(row.schema_name.empty() ? m_default_schema : row.schema_name));
    // Several rows for one type add to the same label set. The keys are lower-cased to meet the
    // lower-cased catalog names in check_enums, while labels keep their case.
    auto& values = m_ssot_enums[{std::move(schema), std::move(type)}];
    for (auto& value : split_enum_values(row.enum_value)) values.insert(std::move(value));
  }
}

void Validator::check_table(const ExpectedTable& expected) {
  const std::string q = expected.schema + "." + expected.table;
  const TableCatalog* db_table = m_catalog.schema(expected.schema).find_table(expected.table);
  // A missing table gets one finding and none of the column, rule, key or index checks.
  if (db_table == nullptr) {
    add("DB_TABLE_MISSING", Severity::error, "Table not found in DB: " + q, table_source(q));
    return;
  }
  // A table with no column rows in the store gets this empty list, so each of its database columns
  // is reported as extra.
  static const std::vector<const model::Column*> k_no_columns;
  const auto found = m_columns_by_table.find(expected.qualified);
  const auto& columns = found == m_columns_by_table.end() ? k_no_columns : found->second;
  check_columns(q, *db_table, columns);
  check_rules(q, *db_table, columns);
  check_primary_key(q, *db_table, columns);
  check_foreign_keys(q, expected.schema, *db_table, columns);
  check_indexes(q, expected, *db_table, columns);
}

void Validator::check_columns(const std::string& q, const TableCatalog& db_table,
                              const std::vector<const model::Column*>& columns) {
  std::unordered_set<std::string> expected_names;
  for (const model::Column* column : columns) {
    expected_names.insert(column->column);
    const std::string where = q + "." + column->column;
    // Looked up by the name as the store spells it.
    const ColumnInfo* db_column = db_table.find_column(column->column);
    if (db_column == nullptr) {
      add("DB_COLUMN_MISSING", Severity::error, "Column not found: " + where,
          table_source(q, column->column));
      continue;
    }
    if (!logic::postgres_types_equivalent(column->type, db_column->compare_type)) {
      add("DB_TYPE_MISMATCH", Severity::error,
          "Type mismatch for " + where + ": SSOT=" + column->type + " DB=" + db_column->compare_type,
          table_source(q, column->column));
    }
    const bool ssot_nullable = column->nullable();
    if (ssot_nullable != db_column->nullable) {
      auto text = [](bool nullable) { return nullable ? "NULL" : "NOT NULL"; };
      add("DB_NULLABILITY_MISMATCH", Severity::error,
          "Nullability mismatch for " + where + ": SSOT=" + text(ssot_nullable) +
              " DB=" + text(db_column->nullable),
          table_source(q, column->column));
    }
    const auto ssot_default =
        m_ssot_defaults.find({util::py_strip(column->qualified_table), util::py_strip(column->column)});
    // Compared only when both sides have a default; a default on one side alone is not reported.
    if (ssot_default != m_ssot_defaults.end() && db_column->default_expr &&
        !db_column->default_expr->empty()) {
      // A mismatch needs both the plain normalised texts and the default_comparison_form texts to
      // differ; either agreeing is enough.
      if (logic::normalize_type_for_comparison(ssot_default->second) !=
              logic::normalize_type_for_comparison(*db_column->default_expr) &&
          default_comparison_form(ssot_default->second) !=
              default_comparison_form(*db_column->default_expr)) {
        add("DB_DEFAULT_MISMATCH", Severity::warning,
            "Default mismatch for " + where + ": SSOT=" + ssot_default->second +
                " DB=" + *db_column->default_expr,
            table_source(q, column->column));
      }
    }
  }
  std::vector<std::string> extra;
  for (const auto& db_column : db_table.columns) {
    if (!expected_names.count(db_column.name)) extra.push_back(db_column.name);
  }
  std::sort(extra.begin(), extra.end());
  for (const auto& name : extra) {
    add("DB_COLUMN_EXTRA", Severity::warning, "Extra column in DB: " + q + "." + name, table_source(q, name));
  }
}

void Validator::check_rules(const std::string& q, const TableCatalog& db_table,
                            const std::vector<const model::Column*>& columns) {
  for (const model::Column* column : columns) {
    const std::string rule_name = util::py_strip(column->check_rule);
    if (rule_name.empty()) continue;
    const auto rule = m_rule_lookup.find(rule_name);
    if (rule == m_rule_lookup.end()) continue;  // unknown rules are reported by SSOT validation

    bool matched = false;
    // The rule counts as present when, for any check constraint of the table,
    // logic::find_check_rule_matches lists a rule of this name for this column.
    for (const auto& constraint : db_table.check_constraints) {
      for (const model::CheckRule* match :
           logic::find_check_rule_matches(constraint.sqltext, column->column, m_project.check_rules)) {
        if (util::py_strip(match->check_rule) == rule_name) {
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
    if (matched) continue;

    std::vector<std::string> related;
    // Without a match, constraints whose normalised text names the column as a whole word turn the
    // finding into a mismatch that shows them; with none it is a missing check.
    for (const auto& constraint : db_table.check_constraints) {
      if (constraint.sqltext.empty()) continue;
      std::string normalized = logic::normalize_check_sql(constraint.sqltext);
      if (check_text_mentions_column(util::py_lower(normalized), column->column))
        related.push_back(std::move(normalized));
    }
    const std::string where = q + "." + column->column;
    if (!related.empty()) {
      const std::string expected =
          logic::materialize_check_expression(rule->second->expression_template, column->column);
      std::string actual = util::join(related, ", ");
      if (actual.empty()) actual = "-";
      add("DB_CHECK_MISMATCH", Severity::warning,
          "Reusable check mismatch for " + where + ": SSOT rule=" + rule_name + " expected=" + expected +
              " DB=" + actual,
          table_source(q, column->column, rule_name));
    } else {
      add("DB_CHECK_MISSING", Severity::warning,
          "Reusable check constraint missing in DB for " + where + ": expected rule " + rule_name,
          table_source(q, column->column, rule_name));
    }
  }
}

void Validator::check_primary_key(const std::string& q, const TableCatalog& db_table,
                                  const std::vector<const model::Column*>& columns) {
  std::vector<std::string> ssot_key;
  for (const model::Column* column : columns) {
    if (column->is_pk()) ssot_key.push_back(column->column);
  }
  // The store's key is its PK-flagged columns in column order and must equal the database key in
  // key order, so (a, b) against (b, a) is a mismatch. A table with no PK flags in the store is
  // not checked.
  if (ssot_key.empty() || ssot_key == db_table.primary_key.columns) return;
  add("DB_PK_MISMATCH", Severity::error,
      "PK mismatch for " + q + ": SSOT=" + util::python_list_str(ssot_key) +
          " DB=" + util::python_list_str(db_table.primary_key.columns),
      table_source(q, std::nullopt, "PK"));
}

void Validator::check_foreign_keys(const std::string& q, const std::string& schema,
                                   const TableCatalog& db_table,
                                   const std::vector<const model::Column*>& columns) {
  using Reference = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<Reference> actual;
  for (const auto& fk : db_table.foreign_keys) {
    // Only single-column foreign keys can match, since a store cell names one target per column;
    // composite keys are ignored, and database keys the store lacks are not reported.
    if (fk.columns.size() != 1 || fk.referred_columns.size() != 1) continue;
    actual.emplace(fk.columns.front(), fk.referred_schema.empty() ? schema : fk.referred_schema,
                   fk.referred_table, fk.referred_columns.front());
  }
  for (const model::Column* column : columns) {
    const std::string cell = util::py_strip(column->fk);
    // The cell is split at its first two dots: "sales.customers.id" gives (sales, customers, id);
    // a cell with fewer than two dots declares nothing here.
    const std::size_t first = cell.find('.');
    if (first == std::string::npos) continue;
    const std::size_t second = cell.find('.', first + 1);
    if (second == std::string::npos) continue;
    Reference expected{column->column, cell.substr(0, first), cell.substr(first + 1, second - first - 1),
                       cell.substr(second + 1)};
    if (actual.count(expected)) continue;
    add("DB_FK_MISMATCH", Severity::error,
        "FK missing for " + q + "." + column->column + ": expected " + std::get<1>(expected) + "." +
            std::get<2>(expected) + "." + std::get<3>(expected),
        table_source(q, column->column, "FK"));
  }
}

void Validator::check_indexes(const std::string& q, const ExpectedTable& expected,
                              const TableCatalog& db_table,
                              const std::vector<const model::Column*>& columns) {
  const std::optional<std::string>& pk_name = db_table.primary_key.name;
  std::set<std::string> pk_set;
  for (const auto& column : db_table.primary_key.columns)
    pk_set.insert(util::py_lower(util::py_strip(column)));
  // Unnamed indexes, the primary key's own index and any index whose column set equals the key's
  // set in any order are left out of db_indexes: they are never extra, and an SSOT index with such
  // a name is reported missing.
  auto skipped = [&](const std::string& name, const std::vector<std::string>& lowered) {
    if (name.empty() || (pk_name && name == *pk_name)) return true;
    return !pk_set.empty() && std::set<std::string>(lowered.begin(), lowered.end()) == pk_set;
  };

  std::map<std::string, DbIndex> db_indexes;
  // Unique constraints go in first with no predicate; the index backing one has the same name and
  // is then passed over by the count test in the next loop.
  for (const auto& unique : db_table.unique_constraints) {
    DbIndex entry;
    for (const auto& column : unique.columns) entry.columns.push_back(util::py_lower(util::py_strip(column)));
    entry.unique = true;
    if (skipped(unique.name, entry.columns) || db_indexes.count(unique.name)) continue;
    db_indexes.emplace(unique.name, std::move(entry));
  }
  // The store holds no exclusion constraints (import says so); their indexes are not extra.
  const std::set<std::string> exclusions(db_table.exclusion_constraints.begin(),
                                         db_table.exclusion_constraints.end());
  for (const auto& index : db_table.indexes) {
    if (db_indexes.count(index.name) || exclusions.count(index.name)) continue;
    DbIndex entry;
    for (std::size_t i = 0; i < index.columns.size(); ++i) {
      // An expression part is shown by its text ("lower(email)").
      const std::string& part = index.columns[i]               ? *index.columns[i]
                                : i < index.expressions.size() ? index.expressions[i]
                                                               : std::string();
      entry.columns.push_back(util::py_lower(util::py_strip(part)));
    }
    entry.unique = index.unique;
    entry.where = normalize_index_predicate(index.predicate.value_or(""));
    entry.raw_where = index.predicate.value_or("");
    if (skipped(index.name, entry.columns)) continue;
    db_indexes.emplace(index.name, std::move(entry));
  }

  std::set<std::string> ssot_names;
  const auto found = m_ssot_indexes.find({expected.schema, expected.table});
  if (found != m_ssot_indexes.end()) {
    for (const auto& ssot : found->second) {
      ssot_names.insert(ssot.name);
      const auto db = db_indexes.find(ssot.name);
      if (db == db_indexes.end()) {
        add("DB_INDEX_MISSING", Severity::error, "Index not found in DB: " + q + "." + ssot.name,
            table_source(q, std::nullopt, ssot.name));
        continue;
      }
      const DbIndex& actual = db->second;
      // Columns must match in order. The server probe runs only when the normalised predicate
      // texts differ, which keeps its round trips to the indexes that need them.
      if (ssot.columns == actual.columns && ssot.unique == actual.unique &&
          (ssot.where == actual.where ||
           same_predicate_on_server(expected, ssot.raw_where, actual.raw_where)))
        continue;
      auto shown = [](const std::string& where) { return where.empty() ? std::string("-") : where; };
      add("DB_INDEX_MISMATCH", Severity::error,
          "Index mismatch for " + q + "." + ssot.name + ": SSOT(columns=" +
              util::python_list_str(ssot.columns) + ", unique=" + render_flag(ssot.unique) +
              ", where=" + shown(ssot.where) + ") DB(columns=" + util::python_list_str(actual.columns) +
              ", unique=" + render_flag(actual.unique) + ", where=" + shown(actual.where) + ")",
          table_source(q, std::nullopt, ssot.name));
    }
  }
  // A column's Unique flag is itself a one-column unique constraint in the database (the models
  // declare it, the server names it); it is expected, not extra.
  std::set<std::string> unique_flagged;
  for (const model::Column* column : columns) {
    if (column->is_unique()) unique_flagged.insert(util::py_lower(util::py_strip(column->column)));
  }
  for (const auto& [name, index] : db_indexes) {  // std::map: sorted by name
    if (ssot_names.count(name)) continue;
    // A column flagged Unique in the store whose database index is unique over that single column
    // with no predicate is taken as the flag's own constraint, whatever its name.
    if (index.unique && index.where.empty() && index.columns.size() == 1 &&
        unique_flagged.count(index.columns[0])) {
      continue;
    }
    add("DB_INDEX_EXTRA", Severity::warning, "Extra index in DB: " + q + "." + name,
        table_source(q, std::nullopt, name));
  }
}

// PostgreSQL rewrites a predicate when it stores it ("status IN ('a', 'b')" becomes
// "(status)::text = ANY ((ARRAY['a'::character varying, ...])::text[])") and prints it again
// differently once that text is parsed anew, so no text rule covers every spelling. The server
// itself says whether two spellings are one predicate: both become partial indexes of a
// temporary copy of the table and are printed back until the text no longer changes, then
// compared. Everything happens
// in a transaction that is rolled back; a server that refuses (no right to create temporary
// tables, a predicate that does not parse) leaves the texts different.
bool Validator::same_predicate_on_server(const ExpectedTable& expected, const std::string& ssot_where,
                                         const std::string& db_where) {
  // Two empty predicates already matched in the caller's text comparison; an empty one on either
  // side never matches here.
  if (ssot_where.empty() || db_where.empty()) return false;
  const TableCatalog* table = m_catalog.schema(expected.schema).find_table(expected.table);
  if (!table || table->columns.empty()) return false;
  // Inside an open transaction BEGIN would not start a new one, so a savepoint is used; rolling
  // back to it leaves the outer transaction usable even after a failed statement.
  const bool nested = m_conn.in_transaction();
  const char* begin = nested ? "SAVEPOINT korvel_predicate_probe" : "BEGIN";
  const char* rollback = nested ? "ROLLBACK TO SAVEPOINT korvel_predicate_probe" : "ROLLBACK";
  try {
    m_conn.query(begin);
  } catch (const std::exception& error) {
    util::log_best_effort("Predicate probe not started", "db.validate.same_predicate_on_server",
                          expected.qualified, error);
    return false;
  }
  bool same = false;
  try {
    const std::string probe = "korvel_predicate_probe";
    // LIKE copies the real table's columns, so both predicates resolve against the same column
    // types while the real table is left alone.
    m_conn.query("CREATE TEMPORARY TABLE " + probe + " (LIKE " + quote_ident(expected.schema) + "." +
                 quote_ident(expected.table) + ")");
    // Any column serves as the key since only the stored predicate is read back; the check above
    // guarantees a first column.
    const std::string key = quote_ident(table->columns.front().name);
    int probes = 0;
    auto printed = [&](const std::string& predicate) {
      // Each call numbers its index so the names stay distinct within one probe; the lookup is
      // limited to the session's temporary schema, so no other index of that name is found.
      const std::string index = "korvel_probe_" + std::to_string(++probes);
      m_conn.query("CREATE INDEX " + index + " ON pg_temp." + probe + " (" + key + ") WHERE " + predicate);
      const Result r = m_conn.query(
          "SELECT pg_catalog.pg_get_expr(i.indpred, i.indrelid, true) FROM pg_catalog.pg_index i "
          "JOIN pg_catalog.pg_class c ON c.oid = i.indexrelid "
          "WHERE c.relname = $1 AND c.relnamespace = pg_catalog.pg_my_temp_schema()",
          {index});
      return r.rows() == 1 ? std::string(r.text(0, 0)) : std::string();
    };
    // A printed form parsed again may print differently once more ("('a'::character
    // varying)::text" for "'a'::character varying" inside a cast array); a few rounds reach the
    // form that prints as itself.
    auto settled = [&](std::string predicate) {
      // At most four rounds; a form still changing after that is compared as it stands, and an
      // empty printout ends the loop and makes the answer false.
      for (int round = 0; round < 4; ++round) {
        std::string next = printed(predicate);
        if (next.empty() || next == predicate) return next;
        predicate = std::move(next);
      }
      return predicate;
    };
    const std::string from_ssot = settled(ssot_where);
    const std::string from_db = settled(db_where);
    same = !from_ssot.empty() && from_ssot == from_db;
  } catch (const std::exception& error) {
    util::log_best_effort("Predicate probe failed", "db.validate.same_predicate_on_server",
                          expected.qualified, error);
  }
  // A failed statement leaves same false and the transaction aborted; this rollback ends it either
  // way and drops the temporary table with it.
  try {
    m_conn.query(rollback);
  } catch (const std::exception& error) {
    util::log_best_effort("Predicate probe not rolled back", "db.validate.same_predicate_on_server",
                          expected.qualified, error);
  }
  return same;
}

void Validator::check_enums() {
  std::set<std::string> schemas;
  // Only schemas holding an SSOT enum are read; catalog names are lower-cased to meet the
  // lower-cased SSOT keys.
  for (const auto& [key, values] : m_ssot_enums) schemas.insert(key.first);
  std::map<std::pair<std::string, std::string>, const EnumInfo*> db_enums;
  for (const auto& schema : schemas) {
    for (const auto& info : m_catalog.enums(schema)) {
      db_enums.emplace(std::make_pair(util::py_lower(info.schema), util::py_lower(info.name)), &info);
    }
  }
  for (const auto& [key, values] : m_ssot_enums) {
    const std::string name = key.first + "." + key.second;
    m_progress.advance("enum " + name);
    const auto found = db_enums.find(key);
    if (found == db_enums.end()) {
      add("DB_ENUM_MISSING", Severity::error, "Enum type missing in DB: " + name, table_source(name));
      continue;
    }
    const std::vector<std::string>& labels = found->second->labels;
    // Labels compare exactly and case-sensitively; missing values are reported in the set's sorted
    // order, extra labels sorted after them.
    for (const auto& value : values) {  // std::set: sorted
      if (std::find(labels.begin(), labels.end(), value) == labels.end()) {
        add("DB_ENUM_VALUE_MISSING", Severity::error, "Enum value missing: " + name + " -> " + value,
            table_source(name));
      }
    }
    std::vector<std::string> extra;
    for (const auto& label : labels) {
      if (!values.count(label)) extra.push_back(label);
    }
    std::sort(extra.begin(), extra.end());
    for (const auto& label : extra) {
      add("DB_ENUM_VALUE_EXTRA", Severity::warning, "Enum value extra in DB: " + name + " -> " + label,
          table_source(name));
    }
  }
}

void Validator::check_reference_data(const std::vector<std::string>& sheets) {
  // An unset mode means subset, which lists only missing keys; extra database keys are listed in
  // strict mode alone.
  std::string mode = util::py_lower(util::py_strip(m_settings.dml_mode_default));
  if (mode.empty()) mode = "subset";
  const long long limit = effective_dml_diff_limit(m_max_dml_diffs, m_settings.max_dml_diffs);
  for (const auto& sheet_id : sheets) {
    m_progress.advance("ref " + sheet_id);
    check_reference_sheet(sheet_id, mode, limit);
  }
}

void Validator::check_reference_sheet(const std::string& sheet_id, const std::string& mode, long long limit) {
  const std::optional<std::string> default_schema = m_default_schema;
  // The lookup with false is the one whose result counts; the second, with true, only supplies the
  // table name for the finding.
  const auto resolved = logic::resolve_ref_table(m_project, sheet_id, default_schema, false);
  if (!resolved) {
    const auto named = logic::resolve_ref_table(m_project, sheet_id, default_schema, true);
    add("DB_DML_TABLE_MISSING", Severity::error,
        "Ref sheet " + sheet_id + " has no SSOT table definition (expected in tables/columns)",
        table_source(named ? named->qualified_table : sheet_id));
    return;
  }
  const std::string q = resolved->schema + "." + resolved->table;

  std::vector<std::string> key_columns;
  for (const auto& column : m_project.columns) {
    // Key columns come from the store's PK flags in column order, and the database values are read
    // in that same order, so both key lists line up part by part.
    if (column.qualified_table == resolved->qualified_table && column.is_pk())
      key_columns.push_back(column.column);
  }
  if (key_columns.empty()) {
    add("DB_DML_KEY_MISSING", Severity::warning, "No PK columns in SSOT for DML validation: " + q,
        table_source(q));
    return;
  }
  // Checked first so that a missing table is a finding instead of a DbQueryError from
  // for_each_row.
  if (m_catalog.schema(resolved->schema).find_table(resolved->table) == nullptr) {
    add("DB_TABLE_MISSING", Severity::error, "Table not found in DB: " + q, table_source(q));
    return;
  }
  const std::vector<util::JsonObject> rows = storage::read_sheet_rows(m_root, sheet_id);
  if (logic::rows_use_letter_keys(rows)) {
    add("DB_DML_ROW_FORMAT", Severity::error,
        "Ref sheet " + sheet_id + " uses letter columns (A/B/C). DML validation requires header-based rows.",
        table_source(q));
    return;
  }

  KeySet ssot_keys;
  for (const auto& row : rows) {
    if (row.empty()) continue;
    Key key;
    key.reserve(key_columns.size());
    for (const auto& column : key_columns) {
      const util::Json* value = row.find(column);
      // A key with a missing, null or empty-string part is dropped whole: the break leaves key
      // shorter than key_columns, which the size test rejects.
      if (value == nullptr || value->is_null() || (value->is_string() && value->as_string().empty())) break;
      key.push_back(*value);
    }
    if (key.size() == key_columns.size()) ssot_keys.insert(std::move(key));
  }
  KeySet db_keys;
  // Database values come back typed and KeySet compares them through compare_keys, so a sheet
  // integer 5 and a database 5 are one key; duplicate rows collapse into one key.
  for_each_row(m_conn, resolved->schema, resolved->table, key_columns,
               [&](const std::vector<util::Json>& values) { db_keys.insert(values); });

  std::vector<const Key*> missing;
  std::vector<const Key*> extra;
  for (const auto& key : ssot_keys) {
    if (!db_keys.count(key)) missing.push_back(&key);
  }
  for (const auto& key : db_keys) {
    if (!ssot_keys.count(key)) extra.push_back(&key);
  }
  // Nothing is reported when the key sets agree; otherwise the info summary comes before the
  // detail lines.
  if (missing.empty() && extra.empty()) return;
  add("DB_DML_SUMMARY", Severity::info,
      "DML summary for " + q + ": ssot=" + std::to_string(ssot_keys.size()) +
          " db=" + std::to_string(db_keys.size()) + " missing=" + std::to_string(missing.size()) +
          " extra=" + std::to_string(extra.size()) + " mode=" + mode,
      table_source(q));
  auto detail_source = [&](const std::string& key) {
    DiagnosticSource source = table_source(q);
    source.row_key = key;
    return source;
  };
  // At most limit missing keys are listed, in key order; a limit of 0 leaves only the summary.
  for (std::size_t i = 0; i < missing.size() && static_cast<long long>(i) < limit; ++i) {
    const std::string key = render_dml_key(*missing[i]);
    add("DB_DML_KEY_MISSING", Severity::error, "Missing DML key in DB for " + q + ": " + key,
        detail_source(key));
  }
  // Extra keys follow only in strict mode, under the same limit.
  if (mode != "strict") return;
  for (std::size_t i = 0; i < extra.size() && static_cast<long long>(i) < limit; ++i) {
    const std::string key = render_dml_key(*extra[i]);
    add("DB_DML_KEY_EXTRA", Severity::warning, "Extra DML key in DB for " + q + ": " + key,
        detail_source(key));
  }
}

}  // namespace

logic::Diagnostic DbValidationIssue::to_diagnostic() const { return {code, message, severity, source}; }

// Python's spelling of booleans, as in the other renderings of these messages.
std::string render_flag(bool value) { return value ? "True" : "False"; }

std::string render_dml_key(std::span<const util::Json> key) {
  std::string out = "(";
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_python_value_repr(out, key[i]);
  }
  // A one-part key gets a trailing comma, as a Python one-element tuple prints: (x,).
  if (key.size() == 1) out += ",";
  return out + ")";
}

std::string normalize_index_predicate(std::string_view predicate) {
  std::string collapsed = util::collapse_whitespace(predicate);
  std::string_view text = collapsed;
  constexpr std::string_view k_where = "where ";
  // Example: "WHERE ((amount > 0::numeric))" loses the keyword in any case, both enclosing pairs
  // and the cast, giving "amount > 0". Lower-casing comes before cast stripping because
  // cast_type_length recognises lower-case names only.
  if (text.size() >= k_where.size() && util::ascii_lower(text.substr(0, k_where.size())) == k_where) {
    text.remove_prefix(k_where.size());
  }
  text = trim_blanks(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')' &&
         outer_parentheses_enclose_all(text)) {
    text = trim_blanks(text.substr(1, text.size() - 2));
  }
  return strip_constant_casts(util::py_lower(text));
}

bool check_text_mentions_column(std::string_view sql, std::string_view column) {
  const std::string name = util::py_lower(util::py_strip(column));
  if (name.empty()) return false;
  // Whole-word search: for column id, "order_id > 0" is no mention because the preceding
  // underscore is a word byte, while "(id > 0)" is one; each occurrence is tried in turn.
  for (std::size_t at = sql.find(name); at != std::string_view::npos; at = sql.find(name, at + 1)) {
    const bool clear_before = at == 0 || !is_word_byte(sql[at - 1]);
    const std::size_t end = at + name.size();
    const bool clear_after = end >= sql.size() || !is_word_byte(sql[end]);
    if (clear_before && clear_after) return true;
  }
  return false;
}

long long effective_dml_diff_limit(std::optional<long long> override_limit, long long configured) {
  // An override wins, even 0; a configured 0 means the built-in default; a negative result becomes
  // 0, so -5 lists no keys.
  long long limit =
      override_limit ? *override_limit : (configured == 0 ? k_default_max_dml_diffs : configured);
  return limit < 0 ? 0 : limit;
}

int compare_key_values(const util::Json& a, const util::Json& b) {
  const int rank_a = kind_rank(a);
  const int rank_b = kind_rank(b);
  // Different kinds order by rank, so the string "5" and the number 5 are different keys.
  if (rank_a != rank_b) return rank_a < rank_b ? -1 : 1;
  switch (rank_a) {
    case 0:
      return 0;
    case 1:
      // Two integral values compare exactly as int64; a float on either side moves both to long
      // double.
      if (is_integral(a) && is_integral(b)) return three_way(integral_value(a), integral_value(b));
      return three_way(numeric_value(a), numeric_value(b));
    case 2:
      return three_way(a.as_string(), b.as_string());  // UTF-8 byte order is code-point order
    default:
      // Remaining kinds, such as arrays and objects, order by their JSON text.
      return three_way(util::dump_json(a), util::dump_json(b));
  }
}

int compare_keys(std::span<const util::Json> a, std::span<const util::Json> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = compare_key_values(a[i], b[i]); c != 0) return c;
  }
  // When one key is a prefix of the other the shorter sorts first; keys are equal only at equal
  // length.
  return three_way(a.size(), b.size());
}

std::vector<std::string> split_enum_values(std::string_view cell) {
  std::vector<std::string> values;
  for (const std::string& piece : util::split(cell, ',')) {
    std::string value = util::py_strip(piece);
    if (value.empty()) continue;
    // One quote comes off each end of a piece before it is stripped again, so 'a', "b", c gives a,
    // b and c; a cell with no non-empty piece, such as ",", is kept whole after stripping.
    if (value.front() == '\'' || value.front() == '"') value.erase(0, 1);
    if (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.pop_back();
    value = util::py_strip(value);
    if (!value.empty()) values.push_back(std::move(value));
  }
  if (values.empty()) {
    std::string whole = util::py_strip(cell);
    if (!whole.empty()) values.push_back(std::move(whole));
  }
  return values;
}

std::vector<logic::Diagnostic> validate_db(const model::Project& project, const fs::path& project_root,
                                           const storage::KorvelDbConfig& db_cfg,
                                           const storage::KorvelDbValidationConfig& db_validation_cfg,
                                           std::optional<long long> max_dml_diffs,
                                           util::ProgressSink* progress) {
  std::optional<Connection> conn;
  try {
    // Any exception while building the settings or connecting becomes a single DB_CONN_ERROR with
    // no source; exceptions after the connection is open are not caught here and reach the caller.
    conn.emplace(Connection::open(require_connection_settings(db_cfg)));
  } catch (const std::exception& error) {
    DbValidationIssue issue{"DB_CONN_ERROR", std::string("Failed to connect to DB: ") + error.what(),
                            logic::Severity::error, std::nullopt};
    return {issue.to_diagnostic()};
  }
  Validator validator(project, project_root, db_validation_cfg, max_dml_diffs,
                      progress ? *progress : util::null_progress_sink(), *conn);
  std::vector<logic::Diagnostic> diagnostics;
  for (const auto& issue : validator.run()) diagnostics.push_back(issue.to_diagnostic());
  return diagnostics;
}

}  // namespace korvel::db
