#include "korvel/generators/sqlalchemy/type_mapping.hpp"

#include <algorithm>
#include <set>

#include "korvel/generators/sqlalchemy/naming.hpp"
#include "korvel/logic/types.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::generators {
namespace {

// Upper case with whitespace runs collapsed to one blank.
std::string normalized_type_text(std::string_view trimmed) {
  return util::collapse_whitespace(util::py_upper(trimmed));
}

TypeResult simple(std::string sa, std::string py) {
  TypeResult r;
  r.sa_type = std::move(sa);
  r.python_type = std::move(py);
  return r;
}

const util::Regex& varchar_len() {
  // Blanks inside the parentheses are accepted: "varchar ( 40 )" is String(40).
  static const util::Regex re(R"(^VARCHAR\s*\(\s*(\d+)\s*\)$)");
  return re;
}
const util::Regex& char_len() {
  static const util::Regex re(R"(^(CHAR|CHARACTER)\s*\((\d+)\)$)");
  return re;
}
const util::Regex& numeric_ps() {
  static const util::Regex re(R"(^(NUMERIC|DECIMAL|NUMBER)\s*\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\)$)");
  return re;
}
const util::Regex& numeric_named() {
  static const util::Regex re(
      R"(^(NUMERIC|DECIMAL|NUMBER)\s*\(\s*PRECISION\s*=\s*(\d+)\s*,\s*SCALE\s*=\s*(\d+)\s*\)$)");
  return re;
}

}  // namespace

TypeResult map_type(std::string_view raw_type, const EnumLookup& enum_lookup,
                    std::vector<std::string>* warnings) {
  std::string raw = util::py_strip(raw_type);
  if (raw.empty()) {
    if (warnings) warnings->push_back("Column type is empty; using String");
    return simple("String", "str");
  }
  std::string key = util::py_lower(raw);
  if (auto it = enum_lookup.find(key); it != enum_lookup.end()) {
    TypeResult r = simple(it->second, "str");
    r.is_enum = true;
    r.enum_key = key;
    return r;
  }
  std::string canonical = logic::canonicalize_postgres_type_token(raw);
  std::string norm = normalized_type_text(raw);
  if (canonical == "timestamp") return simple("DateTime(timezone=False)", "Any");
  if (canonical == "timestamp_tz") return simple("DateTime(timezone=True)", "Any");
  if (norm == "DATE") return simple("Date", "Any");
  if (norm == "TEXT") return simple("Text", "str");
  if (norm == "BOOLEAN") return simple("Boolean", "bool");
  if (canonical == "integer" || canonical == "serial4") return simple("Integer", "int");
  if (canonical == "smallint") return simple("SmallInteger", "int");
  if (canonical == "bigint" || canonical == "serial8") return simple("BigInteger", "int");
  if (canonical == "json") return simple("JSON", "Any");
  if (canonical == "jsonb") {
    TypeResult r = simple("JSONB", "Any");
    r.uses_jsonb = true;
    return r;
  }
  if (canonical == "uuid") return simple("UUID", "uuid.UUID");
  if (auto m = varchar_len().match(norm)) return simple("String(" + *(*m)[1] + ")", "str");
  if (util::starts_with(norm, "VARCHAR")) return simple("String", "str");
  if (auto m = char_len().match(norm)) return simple("CHAR(" + *(*m)[2] + ")", "str");
  if (norm == "CHAR" || norm == "CHARACTER") return simple("CHAR", "str");
  if (auto m = numeric_ps().match(norm)) {
    std::string args = *(*m)[2];
    if ((*m)[3]) args += ", " + *(*m)[3];
    return simple("Numeric(" + args + ")", "float");
  }
  if (auto m = numeric_named().match(norm))
    return simple("Numeric(" + *(*m)[2] + ", " + *(*m)[3] + ")", "float");
  if (util::starts_with(norm, "NUMERIC") || util::starts_with(norm, "DECIMAL") ||
      util::starts_with(norm, "NUMBER")) {
    return simple("Numeric", "float");
  }
  if (warnings) warnings->push_back("Unknown type '" + raw + "'; using String");
  return simple("String", "str");
}

bool is_serial_type(std::string_view raw_type) {
  std::string canonical = logic::canonicalize_postgres_type_token(util::py_strip(raw_type));
  return canonical == "serial4" || canonical == "serial8";
}

EnumCatalog build_enum_catalog(const std::vector<model::TechEnum>& rows) {
  EnumCatalog catalog;
  std::map<std::string, std::size_t> position;
  for (const auto& row : rows) {
    std::string schema = util::py_strip(row.schema_name);
    std::string type = util::py_strip(row.enum_type);
    std::string qualified = util::py_strip(row.qualified_enum);
    if (qualified.empty() && !schema.empty() && !type.empty()) qualified = schema + "." + type;
    if (qualified.empty()) continue;
    std::string key = util::py_lower(qualified);
    auto [it, inserted] = position.emplace(key, catalog.size());
    if (inserted) {
      EnumContext ctx;
      ctx.var_name = pascal_case(type);
      ctx.schema = schema;
      ctx.name = type;
      catalog.emplace_back(key, std::move(ctx));
    }
    EnumContext& ctx = catalog[it->second].second;
    std::vector<std::string> values;
    for (const std::string& piece : util::split(row.enum_value, ',')) {
      std::string v = util::py_strip(piece);
      if (v.empty()) continue;
      if (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.erase(0, 1);
      if (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.pop_back();
      v = util::py_strip(v);
      if (!v.empty()) values.push_back(std::move(v));
    }
    if (values.empty()) values.push_back(util::py_strip(row.enum_value));
    for (auto& v : values) {
      if (std::find(ctx.values.begin(), ctx.values.end(), v) == ctx.values.end())
        ctx.values.push_back(std::move(v));
    }
  }
  return catalog;
}

EnumLookup enum_lookup_from_catalog(const EnumCatalog& catalog) {
  EnumLookup lookup;
  for (const auto& [key, ctx] : catalog) lookup.emplace(key, ctx.var_name);
  return lookup;
}

std::string normalize_where(const std::optional<std::string>& predicate) {
  return predicate ? util::collapse_whitespace(*predicate) : std::string();
}

std::map<std::string, std::vector<IndexContext>> build_index_contexts(const std::vector<model::Index>& rows,
                                                                      std::vector<std::string>* warnings) {
  std::map<std::string, std::vector<IndexContext>> out;
  std::set<std::pair<std::string, std::string>> seen;  // (lower table, name)
  for (const auto& row : rows) {
    std::string name = util::py_strip(row.index_name);
    std::string shown = name.empty() ? "<unnamed>" : name;
    if (!row.invalid_column_tokens().empty()) {
      if (warnings)
        warnings->push_back("Index '" + shown + "' skipped: Columns must use QualifiedColumn tokens");
      continue;
    }
    if (row.has_mixed_table_tokens()) {
      if (warnings)
        warnings->push_back("Index '" + shown + "' skipped: Columns must reference a single table");
      continue;
    }
    std::string table = row.qualified_table();
    if (table.empty() || name.empty()) continue;
    std::string table_key = util::py_lower(table);
    if (!seen.emplace(table_key, name).second) {
      if (warnings)
        warnings->push_back("Duplicate IndexName '" + name + "' on " + table + " skipped during codegen");
      continue;
    }
    IndexContext ctx;
    ctx.name = name;
    ctx.columns = row.columns_list();
    ctx.unique = row.is_unique();
    ctx.where = normalize_where(row.where);
    out[table_key].push_back(std::move(ctx));
  }
  for (auto& [key, list] : out) {
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexContext& a, const IndexContext& b) { return a.name < b.name; });
  }
  return out;
}

}  // namespace korvel::generators
