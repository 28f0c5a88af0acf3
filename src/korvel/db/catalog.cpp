/*
 * Reads the catalog of one PostgreSQL schema (tables, columns, constraints, indexes and enum
 * types) through fixed system-catalog queries that take the schema name as $1. It also streams a
 * table's rows through a cursor. read_schema_catalog loads the tables first and records each one's
 * oid position in a TableIndex. It then fills columns, constraints and indexes in that order,
 * since constraint and index keys are named from the columns already read. CatalogReader caches
 * one SchemaCatalog per schema name and throws DbQueryError for unknown tables.
 */
#include "korvel/db/catalog.hpp"

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "korvel/db/values.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::db {

namespace {

// Every query takes the schema name as $1 and returns the rows of all tables of the schema,
// keyed by the table's oid and in no particular order: sorting the wide rows on the server
// costs more than ordering the small per-table lists here. Only ordinary and partitioned tables: views,
// materialized views and foreign tables are not the schema's tables.
constexpr const char* k_tables_sql = R"SQL(
SELECT c.oid, c.relname, d.description
FROM pg_catalog.pg_class c
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_description d
  ON d.objoid = c.oid AND d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid = 0
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p')
ORDER BY c.relname
)SQL";

// Domains are replaced by their base type and arrays described by their element type.
constexpr const char* k_columns_sql = R"SQL(
SELECT a.attrelid, a.attnum, a.attname, a.attnotnull,
       pg_catalog.format_type(a.atttypid, a.atttypmod) AS sql_type,
       pg_catalog.format_type(et.oid, CASE WHEN t.typtype = 'd' THEN t.typtypmod ELSE a.atttypmod END),
       (bt.oid <> et.oid) AS is_array,
       bt.typtype, btn.nspname, bt.typname, et.oid,
       pg_catalog.pg_get_expr(ad.adbin, ad.adrelid),
       a.attidentity, a.attgenerated, d.description, seq.seq_name
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
JOIN pg_catalog.pg_type et ON et.oid = CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE t.oid END
JOIN pg_catalog.pg_type bt
  ON bt.oid = CASE WHEN et.typelem <> 0 AND et.typlen = -1 THEN et.typelem ELSE et.oid END
JOIN pg_catalog.pg_namespace btn ON btn.oid = bt.typnamespace
LEFT JOIN pg_catalog.pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
LEFT JOIN pg_catalog.pg_description d
  ON d.objoid = a.attrelid AND d.classoid = 'pg_catalog.pg_class'::regclass AND d.objsubid = a.attnum
LEFT JOIN (
  SELECT DISTINCT ON (dep.refobjid, dep.refobjsubid)
         dep.refobjid, dep.refobjsubid, sn.nspname || '.' || s.relname AS seq_name
  FROM pg_catalog.pg_depend dep
  JOIN pg_catalog.pg_class s ON s.oid = dep.objid AND s.relkind = 'S'
  JOIN pg_catalog.pg_namespace sn ON sn.oid = s.relnamespace
  WHERE dep.classid = 'pg_catalog.pg_class'::regclass
    AND dep.refclassid = 'pg_catalog.pg_class'::regclass AND dep.deptype IN ('a', 'i')
  ORDER BY dep.refobjid, dep.refobjsubid, s.relname
) seq ON seq.refobjid = a.attrelid AND seq.refobjsubid = a.attnum
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND a.attnum > 0 AND NOT a.attisdropped
)SQL";

// Key columns come as attribute numbers ("{2,1}"), named from the columns read before; the
// referred columns of foreign keys into other schemas are named by k_referred_columns_sql.
constexpr const char* k_constraints_sql = R"SQL(
SELECT con.conrelid, con.conname, con.contype, con.conkey::text,
       fn.nspname, fc.relname, con.confrelid, con.confkey::text,
       CASE WHEN con.contype = 'c' THEN pg_catalog.pg_get_constraintdef(con.oid, true) END,
       con.confupdtype, con.confdeltype, con.condeferrable, con.condeferred
FROM pg_catalog.pg_constraint con
JOIN pg_catalog.pg_class c ON c.oid = con.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid
LEFT JOIN pg_catalog.pg_namespace fn ON fn.oid = fc.relnamespace
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND con.contype IN ('p', 'u', 'f', 'c', 'x')
)SQL";

// Attributes of tables outside the schema that the schema's foreign keys refer to.
// read_constraints keys them by table oid and attribute number.
constexpr const char* k_referred_columns_sql = R"SQL(
SELECT a.attrelid, a.attnum, a.attname
FROM pg_catalog.pg_attribute a
WHERE a.attnum > 0 AND a.attrelid IN (
  SELECT con.confrelid
  FROM pg_catalog.pg_constraint con
  JOIN pg_catalog.pg_class c ON c.oid = con.conrelid
  JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
  JOIN pg_catalog.pg_class fc ON fc.oid = con.confrelid
  WHERE n.nspname = $1 AND con.contype = 'f' AND fc.relnamespace <> n.oid)
)SQL";

// Key and included columns as attribute numbers ("1 0 3", 0 for an expression), operator
// classes as oids; expression texts only for indexes that have expressions.
constexpr const char* k_indexes_sql = R"SQL(
SELECT i.indrelid, ic.relname, i.indisunique, i.indnkeyatts, am.amname,
       pg_catalog.pg_get_expr(i.indpred, i.indrelid, true),
       i.indkey::text, i.indclass::text,
       CASE WHEN 0 = ANY (i.indkey::int2[]) THEN pg_catalog.array_to_json(ARRAY(
         SELECT pg_catalog.pg_get_indexdef(i.indexrelid, k, true)
         FROM generate_series(1, i.indnkeyatts::int) AS k ORDER BY k)) END,
       EXISTS (SELECT 1 FROM pg_catalog.pg_constraint con
               WHERE con.conindid = i.indexrelid AND con.conrelid = i.indrelid
                 AND con.contype IN ('u', 'x')),
       i.indoption::text
FROM pg_catalog.pg_index i
JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid
JOIN pg_catalog.pg_class c ON c.oid = i.indrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_am am ON am.oid = ic.relam
WHERE n.nspname = $1 AND c.relkind IN ('r', 'p') AND NOT i.indisprimary
)SQL";

// Only non-default operator classes, across the whole database and without a schema filter. An
// index opclass oid not found here is treated as a default one.
constexpr const char* k_custom_opclasses_sql =
    "SELECT oid, opcname FROM pg_catalog.pg_opclass WHERE NOT opcdefault";

// Labels come in enumsortorder as a JSON array, which json_names decodes.
constexpr const char* k_enums_sql = R"SQL(
SELECT t.typname,
       pg_catalog.array_to_json(ARRAY(
         SELECT e.enumlabel FROM pg_catalog.pg_enum e WHERE e.enumtypid = t.oid
         ORDER BY e.enumsortorder)),
       d.description
FROM pg_catalog.pg_type t
JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace
LEFT JOIN pg_catalog.pg_description d
  ON d.objoid = t.oid AND d.classoid = 'pg_catalog.pg_type'::regclass AND d.objsubid = 0
WHERE n.nspname = $1 AND t.typtype = 'e'
ORDER BY t.typname
)SQL";

// Columns of one table named by $2, in attnum order, with a domain column reported by its base
// type's oid. Zero rows are taken to mean the table is missing.
constexpr const char* k_row_columns_sql = R"SQL(
SELECT a.attname, CASE WHEN t.typtype = 'd' THEN t.typbasetype ELSE a.atttypid END
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
JOIN pg_catalog.pg_type t ON t.oid = a.atttypid
WHERE n.nspname = $1 AND c.relname = $2 AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum
)SQL";

// Expects a JSON array and keeps the string value of each element, in order.
std::vector<std::string> json_names(std::string_view text) {
  std::vector<std::string> out;
  const util::Json parsed = util::parse_json(text);
  for (const auto& item : parsed.as_array()) out.push_back(item.string_or());
  return out;
}

// PostgreSQL's text form of true is "t"; any other text counts as false.
bool flag(const Result& r, int row, int column) { return r.text(row, column) == "t"; }

// "{1,2}" (int2[]) or "1 2" (int2vector, oidvector) -> numbers.
std::vector<long> number_list(std::string_view text) {
  // Digits build a value and any other character ends it; a '-' marks the next number negative.
  // Trace for "{2,-1}": '{' pushes nothing, '2' then ',' pushes 2, '-' sets the sign, '1' then '}'
  // pushes -1. For "1 0 3" the result is 1, 0, 3.
  std::vector<long> out;
  long value = 0;
  bool in_number = false, negative = false;
  for (char ch : text) {
    if (ch >= '0' && ch <= '9') {
      value = value * 10 + (ch - '0');
      in_number = true;
    } else if (ch == '-') {
      negative = true;
    } else {
      if (in_number) out.push_back(negative ? -value : value);
      value = 0;
      in_number = false;
      negative = false;
    }
  }
  if (in_number) out.push_back(negative ? -value : value);
  return out;
}

// pg_constraint's confupdtype / confdeltype letter.
std::string foreign_key_action(std::string_view code) {
  // Any other letter, "a" included, maps to NO ACTION.
  if (code == "r") return "RESTRICT";
  if (code == "c") return "CASCADE";
  if (code == "n") return "SET NULL";
  if (code == "d") return "SET DEFAULT";
  return "NO ACTION";
}

// Linear scan by attribute number. An attnum with no column, such as 0 for an expression, gives an
// empty name.
std::string column_by_number(const TableCatalog& table, long attnum) {
  for (const auto& column : table.columns) {
    if (column.attnum == attnum) return column.name;
  }
  return {};
}

// "CHECK (a > 0) NOT VALID" -> "a > 0".
std::string check_expression(std::string_view definition) {
  // Each suffix is removed repeatedly, " NOT VALID" before " NO INHERIT". Then the 7-character
  // "CHECK (" and the final ")" are cut off. For example, "CHECK (a > 0)" has size 13, and
  // substr(7, 5) gives "a > 0". Text not in that shape is returned as it stands after the suffixes
  // are stripped.
  std::string_view text = definition;
  for (std::string_view suffix : {" NOT VALID", " NO INHERIT"}) {
    while (util::ends_with(text, suffix)) text.remove_suffix(suffix.size());
  }
  if (util::starts_with(text, "CHECK (") && util::ends_with(text, ")")) {
    return std::string(text.substr(7, text.size() - 8));
  }
  return std::string(text);
}

// Positions of the schema's tables by oid.
class TableIndex {
 public:
  // emplace keeps the first position when an oid repeats. find returns a pointer into
  // catalog.tables, so it holds only while that vector is not resized or reordered.
  void add(std::string_view oid, std::size_t position) { m_positions.emplace(std::string(oid), position); }
  TableCatalog* find(SchemaCatalog& catalog, std::string_view oid) const {
    const auto it = m_positions.find(std::string(oid));
    return it == m_positions.end() ? nullptr : &catalog.tables[it->second];
  }

 private:
  std::unordered_map<std::string, std::size_t> m_positions;
};

// The stable sort keeps the query's order among equal keys.
template <typename T, typename Key>
void sort_by(std::vector<T>& items, Key key) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

// Rows for tables not in the index are skipped. Each table's columns are gathered with their
// attnum, stable-sorted, and then appended to table->columns.
void read_columns(Connection& conn, SchemaCatalog& catalog, const TableIndex& tables) {
  const Result r = conn.query(k_columns_sql, {catalog.schema});
  std::unordered_map<TableCatalog*, std::vector<std::pair<int, ColumnInfo>>> numbered;
  for (int row = 0; row < r.rows(); ++row) {
    TableCatalog* table = tables.find(catalog, r.text(row, 0));
    if (!table) continue;
    ColumnInfo column;
    const int attnum = std::stoi(std::string(r.text(row, 1)));
    column.attnum = attnum;
    column.name = r.text(row, 2);
    // attnotnull "t" means NOT NULL, so nullable is its inverse.
    column.nullable = !flag(r, row, 3);
    column.sql_type = r.text(row, 4);
    TypeDescriptor type;
    type.formatted = r.text(row, 5);
    type.is_array = flag(r, row, 6);
    // An empty typtype defaults to 'b'; otherwise its first letter is kept.
    type.kind = r.text(row, 7).empty() ? 'b' : r.text(row, 7).front();
    type.type_schema = r.text(row, 8);
    type.type_name = r.text(row, 9);
    RenderedType rendered = render_column_type(type);
    column.type = std::move(rendered.import_form);
    column.compare_type = std::move(rendered.compare_form);
    column.enum_schema = std::move(rendered.enum_schema);
    column.enum_name = std::move(rendered.enum_name);
    // Column 10 is the oid of the type after domain unwrapping, not the array element's oid.
    column.value_type_oid = static_cast<std::uint32_t>(std::stoul(std::string(r.text(row, 10))));
    const auto default_expr = r.optional_text(row, 11);
    const std::string_view identity = r.text(row, 12);
    column.identity = identity == "a"   ? IdentityKind::always
                      : identity == "d" ? IdentityKind::by_default
                                        : IdentityKind::none;
    // attgenerated "s" marks a stored generated column. Its pg_attrdef expression is then the
    // generation expression, so exactly one of the two fields receives it.
    if (r.text(row, 13) == "s") {
      column.generated_expr = default_expr;
    } else {
      column.default_expr = default_expr;
    }
    column.comment = r.optional_text(row, 14);
    column.owned_sequence = r.optional_text(row, 15);
    // Identity columns are excluded even though they also own a sequence. A serial column needs an
    // owned sequence and a default starting with "nextval(".
    column.is_serial = column.identity == IdentityKind::none && column.owned_sequence &&
                       column.default_expr && util::starts_with(*column.default_expr, "nextval(");
    numbered[table].emplace_back(attnum, std::move(column));
  }
  // The map is keyed by table pointer, so tables come in no set order; only each table's own
  // column order matters.
  for (auto& [table, columns] : numbered) {
    sort_by(columns, [](const auto& entry) { return entry.first; });
    auto& target = table->columns;
    target.reserve(columns.size());
    for (auto& entry : columns) target.push_back(std::move(entry.second));
  }
}

// Needs the columns already read, because key columns are named by attribute number.
void read_constraints(Connection& conn, SchemaCatalog& catalog, const TableIndex& tables) {
  // Column names of tables in other schemas that foreign keys refer to.
  std::unordered_map<std::string, std::unordered_map<long, std::string>> foreign_names;
  {
    const Result r = conn.query(k_referred_columns_sql, {catalog.schema});
    for (int row = 0; row < r.rows(); ++row) {
      // Keyed by the referred table's oid text, then by attribute number.
      foreign_names[std::string(r.text(row, 0))][std::stol(std::string(r.text(row, 1)))] = r.text(row, 2);
    }
  }
  const Result r = conn.query(k_constraints_sql, {catalog.schema});
  for (int row = 0; row < r.rows(); ++row) {
    TableCatalog* table = tables.find(catalog, r.text(row, 0));
    if (!table) continue;
    std::string name(r.text(row, 1));
    const std::string_view type = r.text(row, 2);
    std::vector<std::string> columns;
    // conkey text such as "{2,1}" keeps the key order. An unknown number gives an empty name.
    for (long attnum : number_list(r.text(row, 3))) columns.push_back(column_by_number(*table, attnum));
    if (type == "p") {
      table->primary_key.name = std::move(name);
      table->primary_key.columns = std::move(columns);
    } else if (type == "u") {
      table->unique_constraints.push_back({std::move(name), std::move(columns)});
    } else if (type == "f") {
      ForeignKey fk;
      fk.name = std::move(name);
      fk.columns = std::move(columns);
      fk.referred_schema = r.text(row, 4);
      fk.referred_table = r.text(row, 5);
      // A referred table inside the schema is named from the catalog; one outside it from
      // foreign_names. Otherwise an empty placeholder is added, so referred_columns always has one
      // entry per confkey number.
      const TableCatalog* referred = tables.find(catalog, r.text(row, 6));
      const auto foreign = foreign_names.find(std::string(r.text(row, 6)));
      for (long attnum : number_list(r.text(row, 7))) {
        if (referred) {
          fk.referred_columns.push_back(column_by_number(*referred, attnum));
        } else if (foreign != foreign_names.end() && foreign->second.count(attnum)) {
          fk.referred_columns.push_back(foreign->second.at(attnum));
        } else {
          fk.referred_columns.emplace_back();
        }
      }
      fk.on_update = foreign_key_action(r.text(row, 9));
      fk.on_delete = foreign_key_action(r.text(row, 10));
      fk.deferrable = flag(r, row, 11);
      fk.initially_deferred = flag(r, row, 12);
      table->foreign_keys.push_back(std::move(fk));
    } else if (type == "c") {
      table->check_constraints.push_back({std::move(name), check_expression(r.text(row, 8))});
    } else if (type == "x") {
      table->exclusion_constraints.push_back(std::move(name));
    }
  }
  // Names are sorted so the output does not depend on row order; an unnamed entry sorts as "".
  for (auto& table : catalog.tables) {
    sort_by(table.foreign_keys, [](const ForeignKey& fk) { return fk.name.value_or(""); });
    sort_by(table.unique_constraints, [](const UniqueConstraint& u) { return u.name; });
    sort_by(table.check_constraints, [](const CheckConstraint& c) { return c.name.value_or(""); });
    std::sort(table.exclusion_constraints.begin(), table.exclusion_constraints.end());
  }
}

// Primary-key indexes are left out by the query itself.
void read_indexes(Connection& conn, SchemaCatalog& catalog, const TableIndex& tables) {
  std::unordered_map<long, std::string> custom_opclasses;
  {
    const Result r = conn.query(k_custom_opclasses_sql);
    for (int row = 0; row < r.rows(); ++row)
      custom_opclasses[std::stol(std::string(r.text(row, 0)))] = r.text(row, 1);
  }
  const Result r = conn.query(k_indexes_sql, {catalog.schema});
  for (int row = 0; row < r.rows(); ++row) {
    TableCatalog* table = tables.find(catalog, r.text(row, 0));
    if (!table) continue;
    IndexInfo index;
    index.name = r.text(row, 1);
    index.unique = flag(r, row, 2);
    // The first key_parts entries of indkey are key columns; any entries after them are INCLUDE
    // columns.
    const std::size_t key_parts = static_cast<std::size_t>(std::stoi(std::string(r.text(row, 3))));
    index.method = r.text(row, 4);
    // An empty predicate text is treated as no predicate.
    if (auto predicate = r.optional_text(row, 5); predicate && !predicate->empty()) {
      index.predicate = std::move(predicate);
    }
    const std::vector<long> attnums = number_list(r.text(row, 6));
    std::vector<std::string> expressions;
    // The JSON holds one definition per key position, and is present only when some indkey entry
    // is 0.
    if (!r.is_null(row, 8)) expressions = json_names(r.text(row, 8));
    // Trace for indkey "1 0 3", key_parts 2, expressions ["a","lower(b)"]. k0 names column a, and
    // its expression is "a". k1 gives a nullopt column, expression "lower(b)", and sets
    // has_expressions. k2 adds attnum 3's name to include_columns.
    for (std::size_t k = 0; k < attnums.size(); ++k) {
      if (k >= key_parts) {
        if (attnums[k] != 0) index.include_columns.push_back(column_by_number(*table, attnums[k]));
      } else if (attnums[k] != 0) {
        std::string column = column_by_number(*table, attnums[k]);
        index.expressions.push_back(column);
        index.columns.emplace_back(std::move(column));
      } else {
        index.columns.emplace_back(std::nullopt);
        index.expressions.push_back(k < expressions.size() ? expressions[k] : std::string());
        index.has_expressions = true;
      }
    }
    // One oid per key column. Default opclasses are stored as "" so the positions line up with the
    // columns.
    for (long opclass : number_list(r.text(row, 7))) {
      const auto it = custom_opclasses.find(opclass);
      index.opclasses.push_back(it == custom_opclasses.end() ? std::string() : it->second);
      if (it != custom_opclasses.end()) index.has_custom_opclass = true;
    }
    index.backs_constraint = flag(r, row, 9);
    // pg_index.indoption: bit 0 DESC, bit 1 NULLS FIRST.
    const std::vector<long> options = number_list(r.text(row, 10));
    // indoption covers key columns only, so the loop is bounded by both key_parts and the list
    // length.
    for (std::size_t k = 0; k < key_parts && k < options.size(); ++k) {
      index.descending.push_back((options[k] & 1) != 0);
      index.nulls_first.push_back((options[k] & 2) != 0);
    }
    table->indexes.push_back(std::move(index));
  }
  for (auto& table : catalog.tables) sort_by(table.indexes, [](const IndexInfo& i) { return i.name; });
}

// Each enum gets the schema, its name, its labels in sort order and its comment. The query orders
// enums by type name.
std::vector<EnumInfo> read_enums(Connection& conn, const std::string& schema) {
  const Result r = conn.query(k_enums_sql, {schema});
  std::vector<EnumInfo> enums;
  for (int row = 0; row < r.rows(); ++row) {
    enums.push_back(
        {schema, std::string(r.text(row, 0)), json_names(r.text(row, 1)), r.optional_text(row, 2)});
  }
  return enums;
}

[[noreturn]] void throw_missing_table(const std::string& schema, const std::string& table) {
  throw DbQueryError("relation \"" + schema + "." + table + "\" does not exist");
}

}  // namespace

// Relies on nulls_first having the same length as descending, which read_indexes ensures by
// pushing both together.
bool IndexInfo::has_ordered_keys() const {
  for (std::size_t k = 0; k < descending.size(); ++k) {
    if (descending[k] || nulls_first[k]) return true;
  }
  return false;
}

const ColumnInfo* TableCatalog::find_column(std::string_view column) const {
  for (const auto& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

const TableCatalog* SchemaCatalog::find_table(std::string_view name) const {
  // Tables are sorted by name in byte order (the "C" collation of the name type).
  auto it = std::lower_bound(tables.begin(), tables.end(), name,
                             [](const TableCatalog& t, std::string_view n) { return t.name < n; });
  // When the binary search misses, a linear scan still finds a name the ordering did not put where
  // expected.
  if (it != tables.end() && it->name == name) return &*it;
  for (const auto& t : tables) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

std::vector<std::string> SchemaCatalog::table_names() const {
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const auto& t : tables) names.push_back(t.name);
  return names;
}

// The order is required: tables build the oid index, and columns must exist before constraints and
// indexes are read.
SchemaCatalog read_schema_catalog(Connection& conn, const std::string& schema) {
  SchemaCatalog catalog;
  catalog.schema = schema;
  TableIndex index;
  {
    const Result r = conn.query(k_tables_sql, {schema});
    catalog.tables.reserve(static_cast<std::size_t>(r.rows()));
    for (int row = 0; row < r.rows(); ++row) {
      TableCatalog table;
      table.schema = schema;
      table.name = r.text(row, 1);
      table.comment = r.optional_text(row, 2);
      // The position is taken before push_back, so it equals the index of the new element.
      index.add(r.text(row, 0), catalog.tables.size());
      catalog.tables.push_back(std::move(table));
    }
  }
  read_columns(conn, catalog, index);
  read_constraints(conn, catalog, index);
  read_indexes(conn, catalog, index);
  catalog.enums = read_enums(conn, schema);
  return catalog;
}

// --- CatalogReader ----------------------------------------------------------------------------

const SchemaCatalog& CatalogReader::schema(const std::string& schema) {
  // The first request for a schema runs every catalog query; later ones reuse the cache and see no
  // later changes. The unique_ptr keeps each SchemaCatalog at a fixed address, so returned
  // references stay valid while the reader lives.
  auto it = m_schemas.find(schema);
  if (it == m_schemas.end()) {
    it = m_schemas.emplace(schema, std::make_unique<SchemaCatalog>(read_schema_catalog(*m_conn, schema)))
             .first;
  }
  return *it->second;
}

std::vector<std::string> CatalogReader::table_names(const std::string& schema_name) {
  return schema(schema_name).table_names();
}

// A schema that does not exist loads as an empty catalog, so the answer is false.
bool CatalogReader::has_table(const std::string& schema_name, const std::string& table_name) {
  return schema(schema_name).find_table(table_name) != nullptr;
}

// Throws DbQueryError with the same "relation ... does not exist" message that for_each_row uses.
const TableCatalog& CatalogReader::table(const std::string& schema_name, const std::string& table_name) {
  const TableCatalog* found = schema(schema_name).find_table(table_name);
  if (!found) throw_missing_table(schema_name, table_name);
  return *found;
}

std::optional<std::string> CatalogReader::table_comment(const std::string& s, const std::string& t) {
  return table(s, t).comment;
}

const std::vector<ColumnInfo>& CatalogReader::columns(const std::string& s, const std::string& t) {
  return table(s, t).columns;
}

const PrimaryKey& CatalogReader::primary_key(const std::string& s, const std::string& t) {
  return table(s, t).primary_key;
}

const std::vector<ForeignKey>& CatalogReader::foreign_keys(const std::string& s, const std::string& t) {
  return table(s, t).foreign_keys;
}

const std::vector<UniqueConstraint>& CatalogReader::unique_constraints(const std::string& s,
                                                                       const std::string& t) {
  return table(s, t).unique_constraints;
}

const std::vector<CheckConstraint>& CatalogReader::check_constraints(const std::string& s,
                                                                     const std::string& t) {
  return table(s, t).check_constraints;
}

const std::vector<IndexInfo>& CatalogReader::indexes(const std::string& s, const std::string& t) {
  return table(s, t).indexes;
}

const std::vector<EnumInfo>& CatalogReader::enums(const std::string& s) { return schema(s).enums; }

// --- Rows -------------------------------------------------------------------------------------

std::vector<std::string> for_each_row(Connection& conn, const std::string& schema, const std::string& table,
                                      const std::vector<std::string>& columns, const RowCallback& callback,
                                      int batch_size) {
  // Empty `columns` selects every column in attnum order. Otherwise the requested order and any
  // duplicates are kept, and an unknown name throws before any transaction is opened.
  std::vector<std::string> names;
  std::vector<ValueKind> kinds;
  {
    const Result r = conn.query(k_row_columns_sql, {schema, table});
    // No rows means the table was not found by that name in the schema.
    if (r.rows() == 0) throw_missing_table(schema, table);
    std::vector<std::pair<std::string, ValueKind>> available;
    for (int row = 0; row < r.rows(); ++row) {
      available.emplace_back(
          std::string(r.text(row, 0)),
          value_kind_for_type(static_cast<std::uint32_t>(std::stoul(std::string(r.text(row, 1))))));
    }
    if (columns.empty()) {
      for (auto& [name, kind] : available) {
        names.push_back(name);
        kinds.push_back(kind);
      }
    } else {
      for (const auto& wanted : columns) {
        auto it = std::find_if(available.begin(), available.end(),
                               [&](const auto& entry) { return entry.first == wanted; });
        if (it == available.end()) {
          throw DbQueryError("column \"" + wanted + "\" of relation \"" + schema + "." + table +
                             "\" does not exist");
        }
        names.push_back(wanted);
        kinds.push_back(it->second);
      }
    }
  }

  std::string select = "SELECT ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) select += ", ";
    // Quoting keeps mixed-case and reserved names intact.
    select += quote_ident(names[i]);
  }
  select += " FROM " + quote_qualified(schema, table);

  // The process-wide atomic counter gives every call its own cursor name, so nested or concurrent
  // cursors on one connection do not clash.
  static std::atomic<unsigned> cursor_counter{0};
  const std::string cursor = "korvel_rows_" + std::to_string(++cursor_counter);
  // Inside a caller's transaction the cursor lives in that transaction, and neither COMMIT nor
  // ROLLBACK is sent. Otherwise a read-only transaction wraps the cursor.
  const bool own_transaction = !conn.in_transaction();
  if (own_transaction) conn.execute_script("BEGIN TRANSACTION READ ONLY");
  try {
    conn.execute_script("DECLARE " + cursor + " NO SCROLL CURSOR FOR " + select);
    // A batch_size of zero or less means 2000.
    const int batch = batch_size > 0 ? batch_size : 2000;
    const std::string fetch = "FETCH FORWARD " + std::to_string(batch) + " FROM " + cursor;
    // The same vector is refilled for each row. A callback that keeps values must copy them, as
    // read_table_rows does.
    std::vector<util::Json> values(names.size());
    for (;;) {
      const Result r = conn.query(fetch);
      for (int row = 0; row < r.rows(); ++row) {
        for (int col = 0; col < static_cast<int>(names.size()); ++col) {
          values[col] = r.is_null(row, col) ? util::Json() : convert_value(r.text(row, col), kinds[col]);
        }
        callback(values);
      }
      // A short batch marks the end. For example, 4000 rows with batch 2000 take fetches of 2000,
      // 2000 and 0.
      if (r.rows() < batch) break;
    }
    conn.execute_script("CLOSE " + cursor);
    if (own_transaction) conn.execute_script("COMMIT");
  } catch (...) {
    if (own_transaction) {
      try {
        conn.execute_script("ROLLBACK");
      } catch (const DbError&) {
        // The connection is unusable anyway; the first error is the one worth reporting.
      }
    }
    throw;
  }
  return names;
}

// Holds every row in memory. The returned columns are the resolved names, in the order selected.
TableRows read_table_rows(Connection& conn, const std::string& schema, const std::string& table,
                          const std::vector<std::string>& columns) {
  TableRows out;
  out.columns = for_each_row(conn, schema, table, columns,
                             [&](const std::vector<util::Json>& values) { out.rows.push_back(values); });
  return out;
}

}  // namespace korvel::db
