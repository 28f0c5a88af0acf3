#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/db/connection.hpp"
#include "korvel/util/json.hpp"

namespace korvel::db {

enum class IdentityKind { none, always, by_default };

struct ColumnInfo {
  std::string name;
  // Import form ("VARCHAR(255)", "NUMERIC(10, 2)", "TIMESTAMP WITH TIME ZONE", "public.status").
  std::string type;
  // Comparison form, the spelling of a column definition.
  std::string compare_type;
  // format_type() of the declared type, as PostgreSQL prints it ("character varying(255)").
  std::string sql_type;
  std::optional<std::string> enum_schema;  // set when the column's type is an enum
  std::optional<std::string> enum_name;
  bool nullable = true;
  std::optional<std::string> default_expr;  // absent for identity and generated columns
  std::optional<std::string> comment;
  IdentityKind identity = IdentityKind::none;
  // A nextval() default on a sequence the column owns (serial, bigserial).
  bool is_serial = false;
  // "schema.sequence" of the sequence the column owns (serial or identity).
  std::optional<std::string> owned_sequence;
  std::optional<std::string> generated_expr;  // stored generated column
  std::uint32_t value_type_oid = 0;           // domain-resolved type, for reading values
  int attnum = 0;                             // PostgreSQL's column number
};

struct PrimaryKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;  // key order; empty when the table has none
};

struct ForeignKey {
  std::optional<std::string> name;
  std::vector<std::string> columns;
  std::string referred_schema;  // always filled, also for the table's own schema
  std::string referred_table;
  std::vector<std::string> referred_columns;
  // "NO ACTION", "RESTRICT", "CASCADE", "SET NULL" or "SET DEFAULT".
  std::string on_update = "NO ACTION";
  std::string on_delete = "NO ACTION";
  bool deferrable = false;
  bool initially_deferred = false;
};

struct UniqueConstraint {
  std::string name;
  std::vector<std::string> columns;  // constraint order
};

struct CheckConstraint {
  std::optional<std::string> name;
  // The boolean expression without the CHECK keyword, as PostgreSQL prints it in pretty form
  // ("amount > 0::numeric").
  std::string sqltext;
};

struct IndexInfo {
  std::string name;
  // Key columns in order; nullopt for an expression part.
  std::vector<std::optional<std::string>> columns;
  // Each key part's text: the column name or the expression ("lower(email)").
  std::vector<std::string> expressions;
  bool has_expressions = false;
  bool unique = false;
  std::optional<std::string> predicate;  // without the WHERE keyword
  std::vector<std::string> include_columns;
  // Per key part: the operator class when it is not the type's default, else empty.
  std::vector<std::string> opclasses;
  bool has_custom_opclass = false;
  std::string method;             // "btree", "gin", ...
  bool backs_constraint = false;  // the index of a unique (or exclusion) constraint
  // Per key part: descending, and NULLS FIRST (the default of a descending key).
  std::vector<bool> descending;
  std::vector<bool> nulls_first;

  // Some key part is not in the default order (ascending, nulls last).
  bool has_ordered_keys() const;
};

struct EnumInfo {
  std::string schema;
  std::string name;
  std::vector<std::string> labels;  // declaration (sort) order
  std::optional<std::string> comment;
};

struct TableCatalog {
  std::string schema;
  std::string name;
  std::optional<std::string> comment;
  std::vector<ColumnInfo> columns;  // column order
  PrimaryKey primary_key;
  std::vector<ForeignKey> foreign_keys;              // by name
  std::vector<UniqueConstraint> unique_constraints;  // by name
  std::vector<CheckConstraint> check_constraints;    // by name
  std::vector<std::string> exclusion_constraints;    // names, sorted
  std::vector<IndexInfo> indexes;                    // by name, primary-key index left out

  const ColumnInfo* find_column(std::string_view column) const;
};

// Everything korvel reads about one schema, read in a handful of bulk queries.
struct SchemaCatalog {
  std::string schema;
  std::vector<TableCatalog> tables;  // ordinary and partitioned tables by name; no views
  std::vector<EnumInfo> enums;       // by name

  const TableCatalog* find_table(std::string_view name) const;
  std::vector<std::string> table_names() const;
};

// Reads one schema of the database at once (five queries, independent of the table count).
// Throws DbQueryError.
SchemaCatalog read_schema_catalog(Connection& conn, const std::string& schema);

// A read-only view of the catalog for import, database validation and the migration tooling.
// Each schema is read on its first use and kept for the reader's lifetime, so per-table calls
// cost no round trip; a reader is meant to live for one run. Names are exact, case-sensitive.
// Per-table calls on a table that does not exist throw DbQueryError.
class CatalogReader {
 public:
  explicit CatalogReader(Connection& conn) : m_conn(&conn) {}

  const SchemaCatalog& schema(const std::string& schema);

  std::vector<std::string> table_names(const std::string& schema);
  bool has_table(const std::string& schema, const std::string& table);
  const TableCatalog& table(const std::string& schema, const std::string& table);
  std::optional<std::string> table_comment(const std::string& schema, const std::string& table);
  const std::vector<ColumnInfo>& columns(const std::string& schema, const std::string& table);
  const PrimaryKey& primary_key(const std::string& schema, const std::string& table);
  const std::vector<ForeignKey>& foreign_keys(const std::string& schema, const std::string& table);
  const std::vector<UniqueConstraint>& unique_constraints(const std::string& schema,
                                                          const std::string& table);
  const std::vector<CheckConstraint>& check_constraints(const std::string& schema, const std::string& table);
  const std::vector<IndexInfo>& indexes(const std::string& schema, const std::string& table);
  const std::vector<EnumInfo>& enums(const std::string& schema);

  Connection& connection() { return *m_conn; }

 private:
  Connection* m_conn;
  std::map<std::string, std::unique_ptr<SchemaCatalog>> m_schemas;
};

// --- Rows -------------------------------------------------------------------------------------

struct TableRows {
  std::vector<std::string> columns;
  std::vector<std::vector<util::Json>> rows;  // values in `columns` order
};

using RowCallback = std::function<void(const std::vector<util::Json>& values)>;

// Streams the rows of schema.table (the named columns, or all in table order when `columns` is
// empty) in the order the database returns them, through a cursor in a read-only transaction,
// `batch_size` rows per round trip. Values: null, booleans, integers, floats for numeric and
// floating types (an out-of-range numeric stays text), dates and UUIDs as their text, times and
// timestamps as normalize_temporal_text gives them, everything else (json, arrays, intervals,
// bytea, enums) as PostgreSQL's text. Returns the column names read. Throws DbQueryError (also
// for a missing table or column).
std::vector<std::string> for_each_row(Connection& conn, const std::string& schema, const std::string& table,
                                      const std::vector<std::string>& columns, const RowCallback& callback,
                                      int batch_size = 2000);

// All rows at once; for reference tables that are meant to fit in memory.
TableRows read_table_rows(Connection& conn, const std::string& schema, const std::string& table,
                          const std::vector<std::string>& columns = {});

}  // namespace korvel::db
