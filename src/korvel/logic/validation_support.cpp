#include "korvel/logic/validation_support.hpp"

#include <algorithm>

namespace korvel::logic::detail {
namespace {

std::string table_key(std::string_view schema_name, std::string_view table_name) {
  std::string key;
  key.reserve(schema_name.size() + table_name.size() + 1);
  key.append(schema_name).push_back('\0');
  key.append(table_name);
  return key;
}

}  // namespace

void Findings::add(std::string message, std::string_view entity_type, std::optional<std::string> entity_id,
                   std::string_view sheet_id, long long row_number, std::optional<std::string> column,
                   Severity severity, std::string_view code) {
  DiagnosticSource source;
  source.sheet_id = std::string(sheet_id);
  source.row_number = m_mapper.map(sheet_id, row_number);
  source.column = std::move(column);
  if (code.empty()) code = severity == Severity::warning ? VALIDATION_WARNING_CODE : VALIDATION_ERROR_CODE;
  m_items.push_back(ValidationError{std::move(message), std::string(entity_type), std::move(entity_id),
                                    std::string(code), severity, std::move(source)});
}

void Findings::add_unlocated(std::string message, std::string_view entity_type) {
  m_items.push_back(ValidationError{std::move(message), std::string(entity_type), std::nullopt,
                                    std::string(VALIDATION_ERROR_CODE), Severity::error, std::nullopt});
}

std::string table_entity_id(const storage::Table& table) {
  if (!table.qualified_table.empty()) return table.qualified_table;
  return table.schema_name + "." + table.table;
}

std::string column_entity_id(const storage::Column& column) {
  if (!column.qualified_column.empty()) return column.qualified_column;
  return column.qualified_table + "." + column.column;
}

std::size_t dot_part_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '.')) + 1;
}

std::optional<std::string> id_if_set(const std::string& id) {
  if (id.empty()) return std::nullopt;
  return id;
}

ProjectIndex::ProjectIndex(const storage::Project& project) {
  m_tables.reserve(project.tables.size());
  for (const auto& table : project.tables) m_tables.try_emplace(table_key(table.schema_name, table.table), &table);
  for (const auto& column : project.columns) m_columns[column.qualified_table].insert(column.column);
}

const storage::Table* ProjectIndex::get_table(std::string_view schema_name, std::string_view table_name) const {
  auto it = m_tables.find(table_key(schema_name, table_name));
  return it == m_tables.end() ? nullptr : it->second;
}

const storage::Table* ProjectIndex::get_table_by_qualified_name(std::string_view qualified_name) const {
  auto dot = qualified_name.find('.');
  if (dot == std::string_view::npos) return nullptr;
  return get_table(qualified_name.substr(0, dot), qualified_name.substr(dot + 1));
}

bool ProjectIndex::table_has_column(std::string_view qualified_table, std::string_view column) const {
  auto it = m_columns.find(qualified_table);
  return it != m_columns.end() && it->second.contains(column);
}

}  // namespace korvel::logic::detail
