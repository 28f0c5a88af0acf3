/*
 * Implements the helpers shared by the validation rules. Findings::add builds each ValidationError
 * with a DiagnosticSource whose row comes from the RowMapper made from the project root, and picks
 * a default code by severity. The entity-id helpers fall back to joining schema or table parts
 * when no stored qualified name is set. ProjectIndex hashes tables by (schema, table) when it is
 * built, and builds its column set on the first table_has_column call. Both hold string_views into
 * the Project, so the project must outlive the index.
 */
#include "korvel/logic/validation_support.hpp"

#include <algorithm>

namespace korvel::logic::detail {
namespace {}  // namespace

void Findings::add(std::string message, std::string_view entity_type, std::optional<std::string> entity_id,
                   std::string_view sheet_id, long long row_number, std::optional<std::string> column,
                   Severity severity, std::string_view code) {
  DiagnosticSource source;
  source.sheet_id = std::string(sheet_id);
  // The stored row is whatever the mapper returns for this sheet and data row, not the raw data
  // row itself.
  source.row_number = m_mapper.map(sheet_id, row_number);
  source.column = std::move(column);
  // An explicit code wins. Otherwise a warning gets VALIDATION_WARNING and every other severity,
  // informational included, gets VALIDATION_ERROR.
  if (code.empty()) code = severity == Severity::warning ? VALIDATION_WARNING_CODE : VALIDATION_ERROR_CODE;
  m_items.push_back(ValidationError{std::move(message), std::string(entity_type), std::move(entity_id),
                                    std::string(code), severity, std::move(source)});
}

// Always an error, with no entity id and no source.
void Findings::add_unlocated(std::string message, std::string_view entity_type) {
  m_items.push_back(ValidationError{std::move(message), std::string(entity_type), std::nullopt,
                                    std::string(VALIDATION_ERROR_CODE), Severity::error, std::nullopt});
}

std::string table_entity_id(const model::Table& table) {
  if (!table.qualified_table.empty()) return table.qualified_table;
  // For schema "sales" and table "orders" this gives "sales.orders"; with both parts empty it
  // gives ".".
  return table.schema_name + "." + table.table;
}

std::string column_entity_id(const model::Column& column) {
  if (!column.qualified_column.empty()) return column.qualified_column;
  return column.qualified_table + "." + column.column;
}

std::size_t dot_part_count(std::string_view text) {
  // Counts dots plus one: "a.b.c" gives 3 and "" gives 1.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

std::optional<std::string> id_if_set(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

ProjectIndex::ProjectIndex(const model::Project& project) : m_project(project) {
  m_tables.reserve(project.tables.size());
  // try_emplace keeps the first table for a repeated (schema, table) pair, so later duplicates
  // cannot be reached through the index.
  for (const auto& table : project.tables)
    m_tables.try_emplace(TextPair{table.schema_name, table.table}, &table);
}

const model::Table* ProjectIndex::get_table(std::string_view schema_name, std::string_view table_name) const {
  auto it = m_tables.find(TextPair{schema_name, table_name});
  return it == m_tables.end() ? nullptr : it->second;
}

const model::Table* ProjectIndex::get_table_by_qualified_name(std::string_view qualified_name) const {
  // "a.b.c" looks up schema "a" and table "b.c".
  auto dot = qualified_name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  return get_table(qualified_name.substr(0, dot), qualified_name.substr(dot + 1));
}

bool ProjectIndex::table_has_column(std::string_view qualified_table, std::string_view column) const {
  // Built on the first call, so rules that never check columns pay nothing. It fills mutable
  // members from inside a const method.
  if (!m_columns_built) {
    m_columns.reserve(m_project.columns.size());
    // The key uses each column's stored qualified_table, not column_entity_id, so a column whose
    // QualifiedTable is empty matches only an empty table name.
    for (const auto& c : m_project.columns) m_columns.insert(TextPair{c.qualified_table, c.column});
    m_columns_built = true;
  }
  return m_columns.contains(TextPair{qualified_table, column});
}

}  // namespace korvel::logic::detail
