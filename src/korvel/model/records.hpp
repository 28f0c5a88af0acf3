#pragma once

// Schema records: one flat record type per known sheet, every field text as typed in the
// workbook, plus the `Project` aggregate. Each record type has a field table (field name,
// header name, required) in `RecordTraits<R>`, so code can go from sheet headers to fields and
// back without knowing the record.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::model {

inline constexpr int QUALIFIED_COLUMN_PART_COUNT = 3;
inline constexpr std::string_view INDEX_COLUMNS_SEPARATOR = ",";
inline constexpr std::array<std::string_view, 4> INDEX_UNIQUE_TRUE_VALUES = {"\u2713", "1", "true", "yes"};
inline constexpr std::array<std::string_view, 3> INDEX_UNIQUE_FALSE_VALUES = {"0", "false", "no"};
// The Unique marker of a unique index that is not a unique constraint (the true values above
// keep meaning a constraint, as they always have).
inline constexpr std::string_view INDEX_UNIQUE_INDEX_VALUE = "index";
// Markers that make a column flag (PK, Unique, Not NULL) true, compared lower-cased, untrimmed.
inline constexpr std::array<std::string_view, 4> FLAG_TRUE_VALUES = {"1", "\u2713", "true", "yes"};
inline constexpr std::string_view TECH_CHECKS_SHEET_ID = "tech.checks";
inline constexpr std::string_view CHECK_RULE_HEADER = "CheckRule";
inline constexpr std::string_view EXPRESSION_TEMPLATE_HEADER = "ExpressionTemplate";
inline constexpr std::string_view INDEX_COLUMNS_CONTRACT_MESSAGE =
    "Columns must contain QualifiedColumn tokens in format schema.table.column";
inline constexpr std::string_view INDEX_SINGLE_TABLE_CONTRACT_MESSAGE =
    "Columns must reference a single schema.table binding";

// One field of a record: its name in code, its sheet header (and JSONL key), and whether a
// row must carry it. Optional fields default to "".
struct FieldInfo {
  std::string_view field;
  std::string_view header;
  bool required;
};

// One failing field of a record build.
struct RecordFieldError {
  std::string field;
  std::string header;
  std::string reason;  // "Field required" or "Input should be a valid string"
};

// A record could not be built from a row. `what()` is "{header}: {reason}" per failing field,
// joined by "; " (the parser wraps it as "Failed to parse row into {record}: {details}").
class RecordBuildError : public std::runtime_error {
 public:
  RecordBuildError(std::string record_name, std::vector<RecordFieldError> errors);
  const std::string& record_name() const { return m_record_name; }
  const std::vector<RecordFieldError>& errors() const { return m_errors; }

 private:
  std::string m_record_name;
  std::vector<RecordFieldError> m_errors;
};

struct Domain {
  std::string domain;
  std::string description;
  std::string color;
  bool operator==(const Domain&) const = default;
};

struct Table {
  std::string schema_name;
  std::string table;
  std::string domain;
  std::string description;
  std::string qualified_table;
  std::string color;
  bool operator==(const Table&) const = default;
};

struct Column {
  std::string qualified_table;
  std::string column;
  std::string type;
  std::string type_hint;
  std::string not_null;
  std::string pk;
  std::string unique;
  std::string fk;
  std::string default_;  // field "default", header "Default"
  std::string check_rule;
  std::string description;
  std::string qualified_column;
  std::string color;

  bool is_pk() const;
  bool is_not_null() const;
  bool is_unique() const;
  bool has_fk() const;
  // Neither NOT NULL nor primary key.
  bool nullable() const;
  bool operator==(const Column&) const = default;
};

struct TechRef {
  std::string table_schema;
  std::string bool_list;
  std::string type;
  std::string type_hint;
  bool operator==(const TechRef&) const = default;
};

struct TechEnum {
  std::string schema_name;
  std::string enum_type;
  std::string enum_value;
  std::string qualified_enum;
  std::string description;
  bool operator==(const TechEnum&) const = default;
};

// One parsed token of Index.columns: "schema.table.column" gives a binding "schema.table".
struct IndexColumnToken {
  std::string token;                   // trimmed token text
  std::optional<std::string> binding;  // "schema.table" when the token has three segments
  std::string column;                  // third segment, else the last segment or ""
};

struct Index {
  std::string index_name;
  std::string columns;
  std::string unique;
  std::string where;

  // `columns` split at ",", trimmed, empty pieces dropped.
  std::vector<std::string> tokens() const;
  std::vector<IndexColumnToken> parsed_tokens() const;
  std::vector<std::string> invalid_column_tokens() const;
  bool has_mixed_table_tokens() const;
  // The binding when exactly one distinct binding occurs, else "".
  std::string qualified_table() const;
  std::string schema_name() const;
  std::string table() const;
  std::vector<std::string> columns_list() const;
  // Trimmed, lower-cased marker in INDEX_UNIQUE_TRUE_VALUES or INDEX_UNIQUE_INDEX_VALUE.
  bool is_unique() const;
  // Trimmed, lower-cased marker equal to INDEX_UNIQUE_INDEX_VALUE.
  bool is_unique_index() const;
  bool operator==(const Index&) const = default;
};

struct CheckRule {
  std::string check_rule;
  std::string expression_template;
  std::string description;
  bool operator==(const CheckRule&) const = default;
};

struct SchemaLegend {
  std::string color;
  bool operator==(const SchemaLegend&) const = default;
};

struct TrefCode {
  std::string code_cd;
  std::string code_type_cd;
  std::string code_nm;
  bool operator==(const TrefCode&) const = default;
};

// Field tables. `fields[i]` describes `members[i]`; the headers in order are the sheet's
// canonical headers.
template <class R>
struct RecordTraits;

template <>
struct RecordTraits<Domain> {
  static constexpr std::string_view name = "Domain";
  static constexpr std::array<FieldInfo, 3> fields = {{
      {"domain", "Domain", true},
      {"description", "Description", false},
      {"color", "Color", false},
  }};
  static constexpr std::array<std::string Domain::*, 3> members = {&Domain::domain, &Domain::description,
                                                                   &Domain::color};
};

template <>
struct RecordTraits<Table> {
  static constexpr std::string_view name = "Table";
  static constexpr std::array<FieldInfo, 6> fields = {{
      {"schema_name", "Schema", true},
      {"table", "Table", true},
      {"domain", "Domain", true},
      {"description", "Description", false},
      {"qualified_table", "QualifiedTable", false},
      {"color", "Color", false},
  }};
  static constexpr std::array<std::string Table::*, 6> members = {
      &Table::schema_name, &Table::table,           &Table::domain,
      &Table::description, &Table::qualified_table, &Table::color};
};

template <>
struct RecordTraits<Column> {
  static constexpr std::string_view name = "Column";
  static constexpr std::array<FieldInfo, 13> fields = {{
      {"qualified_table", "QualifiedTable", true},
      {"column", "Column", true},
      {"type", "Type", true},
      {"type_hint", "TypeHint", false},
      {"not_null", "Not NULL", false},
      {"pk", "PK", false},
      {"unique", "Unique", false},
      {"fk", "FK", false},
      {"default", "Default", false},
      {"check_rule", "CheckRule", false},
      {"description", "Description", false},
      {"qualified_column", "QualifiedColumn", false},
      {"color", "Color", false},
  }};
  static constexpr std::array<std::string Column::*, 13> members = {&Column::qualified_table,
                                                                    &Column::column,
                                                                    &Column::type,
                                                                    &Column::type_hint,
                                                                    &Column::not_null,
                                                                    &Column::pk,
                                                                    &Column::unique,
                                                                    &Column::fk,
                                                                    &Column::default_,
                                                                    &Column::check_rule,
                                                                    &Column::description,
                                                                    &Column::qualified_column,
                                                                    &Column::color};
};

template <>
struct RecordTraits<TechRef> {
  static constexpr std::string_view name = "TechRef";
  static constexpr std::array<FieldInfo, 4> fields = {{
      {"table_schema", "TableSchema", true},
      {"bool_list", "BoolList", false},
      {"type", "Type", true},
      {"type_hint", "TypeHint", false},
  }};
  static constexpr std::array<std::string TechRef::*, 4> members = {
      &TechRef::table_schema, &TechRef::bool_list, &TechRef::type, &TechRef::type_hint};
};

template <>
struct RecordTraits<TechEnum> {
  static constexpr std::string_view name = "TechEnum";
  static constexpr std::array<FieldInfo, 5> fields = {{
      {"schema_name", "Schema", true},
      {"enum_type", "EnumType", true},
      {"enum_value", "EnumValue", true},
      {"qualified_enum", "QualifiedEnum", false},
      {"description", "Description", false},
  }};
  static constexpr std::array<std::string TechEnum::*, 5> members = {
      &TechEnum::schema_name, &TechEnum::enum_type, &TechEnum::enum_value, &TechEnum::qualified_enum,
      &TechEnum::description};
};

template <>
struct RecordTraits<Index> {
  static constexpr std::string_view name = "Index";
  static constexpr std::array<FieldInfo, 4> fields = {{
      {"index_name", "IndexName", true},
      {"columns", "Columns", true},
      {"unique", "Unique", false},
      {"where", "Where", false},
  }};
  static constexpr std::array<std::string Index::*, 4> members = {&Index::index_name, &Index::columns,
                                                                  &Index::unique, &Index::where};
};

template <>
struct RecordTraits<CheckRule> {
  static constexpr std::string_view name = "CheckRule";
  static constexpr std::array<FieldInfo, 3> fields = {{
      {"check_rule", "CheckRule", true},
      {"expression_template", "ExpressionTemplate", true},
      {"description", "Description", false},
  }};
  static constexpr std::array<std::string CheckRule::*, 3> members = {
      &CheckRule::check_rule, &CheckRule::expression_template, &CheckRule::description};
};

template <>
struct RecordTraits<SchemaLegend> {
  static constexpr std::string_view name = "SchemaLegend";
  static constexpr std::array<FieldInfo, 1> fields = {{{"color", "Color", true}}};
  static constexpr std::array<std::string SchemaLegend::*, 1> members = {&SchemaLegend::color};
};

template <>
struct RecordTraits<TrefCode> {
  static constexpr std::string_view name = "TrefCode";
  static constexpr std::array<FieldInfo, 3> fields = {{
      {"code_cd", "code_cd", true},
      {"code_type_cd", "code_type_cd", false},
      {"code_nm", "code_nm", false},
  }};
  static constexpr std::array<std::string TrefCode::*, 3> members = {
      &TrefCode::code_cd, &TrefCode::code_type_cd, &TrefCode::code_nm};
};

// Header names of a record in field order (the canonical headers of its sheet).
template <class R>
std::vector<std::string> record_headers() {
  std::vector<std::string> out;
  for (const FieldInfo& f : RecordTraits<R>::fields) out.emplace_back(f.header);
  return out;
}

// Builds a record from a row keyed by header names or field names (the header wins when a
// row has both). Unknown keys are ignored. Throws RecordBuildError naming every field that
// is missing (required fields only) or not a text. For `Index`, bare column tokens are
// first qualified with the row's "QualifiedTable" (or "Schema" + "Table") binding.
template <class R>
R build_record(const util::JsonObject& row);
template <>
Index build_record<Index>(const util::JsonObject& row);

// Row of the record keyed by header names, in field order.
template <class R>
util::JsonObject record_to_row(const R& record);

// Assigns one field, named by field or header name, under the build rules. Throws
// RecordBuildError for a non-text value, std::invalid_argument for an unknown name.
template <class R>
void set_record_field(R& record, std::string_view name, const util::Json& value);

// The row with bare "Columns" tokens qualified by its table binding, as `build_record<Index>`
// does first; the row unchanged when it has no binding or no tokens.
util::JsonObject qualify_index_row(const util::JsonObject& row);

// Parses one index token ("schema.table.column").
IndexColumnToken parse_index_column_token(std::string_view token);

// Whether a column flag marker is true: not blank and, lower-cased without trimming, one of
// FLAG_TRUE_VALUES.
bool is_true_flag_marker(std::string_view marker);

// The root aggregate. Lookups compare exactly; pointers stay valid while the lists are not
// modified.
struct Project {
  std::vector<Table> tables;
  std::vector<Column> columns;
  std::vector<Domain> domains;
  std::vector<TechRef> tech_refs;
  std::vector<SchemaLegend> schema_legends;
  std::vector<TrefCode> code_cds;
  std::vector<TechEnum> tech_enums;
  std::vector<Index> tech_indexes;
  std::vector<CheckRule> check_rules;

  const Table* get_table(std::string_view schema_name, std::string_view table_name) const;
  // Splits at the first "."; nullptr when there is none.
  const Table* get_table_by_qualified_name(std::string_view qualified_name) const;
  std::vector<const Column*> get_columns_for_table(std::string_view qualified_table) const;
  const Domain* get_domain(std::string_view domain_name) const;
  std::vector<const Index*> get_indexes_for_table(std::string_view schema_name,
                                                  std::string_view table_name) const;
  const Column* get_column_by_qualified_name(std::string_view qualified_column) const;
  const CheckRule* get_check_rule(std::string_view rule_name) const;
};

}  // namespace korvel::model
