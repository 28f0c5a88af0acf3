#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/model/records.hpp"

namespace korvel::generators {

struct TypeResult {
  std::string sa_type;
  std::string python_type;
  bool is_enum = false;
  std::optional<std::string> enum_key;
  bool uses_jsonb = false;
};

struct EnumContext {
  std::string var_name;
  std::string schema;
  std::string name;
  std::vector<std::string> values;
  bool create_type = false;
};

struct IndexContext {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  // A unique index rather than a unique constraint.
  bool unique_index = false;
  std::string where;

  // Declared as a UniqueConstraint rather than an Index.
  bool is_constraint() const { return unique && !unique_index && where.empty(); }
};

// Catalog key (lower-cased "schema.enum_type") -> class name of the enum.
using EnumLookup = std::map<std::string, std::string, std::less<>>;

// SQLAlchemy type expression and annotation of an SSOT column type. Unknown or empty types fall
// back to String and append a warning to `warnings` when given.
TypeResult map_type(std::string_view raw_type, const EnumLookup& enum_lookup,
                    std::vector<std::string>* warnings);
bool is_serial_type(std::string_view raw_type);

// Ordered by first appearance: (catalog key, context).
using EnumCatalog = std::vector<std::pair<std::string, EnumContext>>;
EnumCatalog build_enum_catalog(const std::vector<model::TechEnum>& rows);
EnumLookup enum_lookup_from_catalog(const EnumCatalog& catalog);

std::string normalize_where(const std::optional<std::string>& predicate);
// Lower-cased "schema.table" -> the table's indexes sorted by name.
std::map<std::string, std::vector<IndexContext>> build_index_contexts(const std::vector<model::Index>& rows,
                                                                      std::vector<std::string>* warnings);

}  // namespace korvel::generators
