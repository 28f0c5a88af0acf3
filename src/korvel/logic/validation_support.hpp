#pragma once

// Shared pieces of the SSOT validation rules: finding collection with mapped sources, entity
// ids, and hashed lookups that keep the rules linear on large projects.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/logic/parser.hpp"
#include "korvel/logic/validation.hpp"

namespace korvel::logic::detail {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
template <class V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// Collects the findings of one rule.
class Findings {
 public:
  Findings(const std::optional<fs::path>& project_root) : m_mapper(project_root) {}

  // An error (or warning) located at data row `row_number` (1-based) of `sheet_id`.
  void add(std::string message, std::string_view entity_type, std::optional<std::string> entity_id,
           std::string_view sheet_id, long long row_number, std::optional<std::string> column,
           Severity severity = Severity::error, std::string_view code = {});
  // A finding without a source.
  void add_unlocated(std::string message, std::string_view entity_type);

  std::vector<ValidationError> take() { return std::move(m_items); }

 private:
  RowMapper m_mapper;
  std::vector<ValidationError> m_items;
};

// "Table" id: stored QualifiedTable, else "{schema}.{table}".
std::string table_entity_id(const model::Table& table);
// "Column" id: stored QualifiedColumn, else "{qualified_table}.{column}".
std::string column_entity_id(const model::Column& column);
// Number of "."-separated parts.
std::size_t dot_part_count(std::string_view text);
// An id only when it is not empty.
std::optional<std::string> id_if_set(const std::string& id);

// Two texts as one hash key; the texts are views into records that outlive the key.
struct TextPair {
  std::string_view first;
  std::string_view second;
  bool operator==(const TextPair&) const = default;
};
struct TextPairHash {
  std::size_t operator()(const TextPair& key) const {
    std::size_t h = std::hash<std::string_view>{}(key.first);
    return h ^ (std::hash<std::string_view>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
template <class V>
using TextPairMap = std::unordered_map<TextPair, V, TextPairHash>;

// Tables by (schema, table) and columns by (QualifiedTable, name), exact and case-sensitive
// like the Project lookups. Holds views into `project`.
class ProjectIndex {
 public:
  explicit ProjectIndex(const model::Project& project);
  const model::Table* get_table(std::string_view schema_name, std::string_view table_name) const;
  // Split at the first "."; nullptr without one.
  const model::Table* get_table_by_qualified_name(std::string_view qualified_name) const;
  bool table_has_column(std::string_view qualified_table, std::string_view column) const;

 private:
  const model::Project& m_project;
  TextPairMap<const model::Table*> m_tables;
  // Built on first use.
  mutable std::unordered_set<TextPair, TextPairHash> m_columns;
  mutable bool m_columns_built = false;
};

}  // namespace korvel::logic::detail
