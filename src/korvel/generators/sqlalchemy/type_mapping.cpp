/*
 * Maps the column type text of the model to a SQLAlchemy type expression and a Python annotation,
 * and builds the enum and index contexts the templates use. map_type tries, in order: the enum
 * lookup, arrays, canonical PostgreSQL tokens and generic names, length and precision forms, and
 * map_postgres_type. It falls back to String with a warning. build_enum_catalog produces the
 * catalog that enum_lookup_from_catalog turns into the lookup map_type consults, so enum keys and
 * column types meet in lower case. Warnings go to an optional vector, and a null pointer discards
 * them.
 */
#include "korvel/generators/sqlalchemy/type_mapping.hpp"

#include <algorithm>
#include <optional>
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
  // Example: "double  precision" becomes "DOUBLE PRECISION", the key used in the table below.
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
  // No blanks are accepted inside these parentheses: "CHAR(3)" matches, "CHAR( 3 )" does not.
  static const util::Regex re(R"(^(CHAR|CHARACTER)\s*\((\d+)\)$)");
  return re;
}
const util::Regex& numeric_ps() {
  // Group 2 is the precision and the optional group 3 the scale: "NUMERIC(10, 2)" gives
  // Numeric(10, 2) and "NUMBER(5)" gives Numeric(5).
  static const util::Regex re(R"(^(NUMERIC|DECIMAL|NUMBER)\s*\(\s*(\d+)\s*(?:,\s*(\d+)\s*)?\)$)");
  return re;
}
const util::Regex& numeric_named() {
  // The keyword form, for example "NUMERIC(PRECISION=10, SCALE=2)"; the text is already
  // upper-cased.
  static const util::Regex re(
      R"(^(NUMERIC|DECIMAL|NUMBER)\s*\(\s*PRECISION\s*=\s*(\d+)\s*,\s*SCALE\s*=\s*(\d+)\s*\)$)");
  return re;
}

const util::Regex& character_varying_len() {
  static const util::Regex re(R"(^CHARACTER VARYING\s*\(\s*(\d+)\s*\)$)");
  return re;
}
const util::Regex& time_type() {
  // "TIME", "TIME(3)", "TIME WITHOUT TIME ZONE", "TIME(3) WITH TIME ZONE", "TIMETZ".
  static const util::Regex re(R"(^TIME(TZ)?\s*(?:\(\s*(\d+)\s*\))?(?: (WITH|WITHOUT) TIME ZONE)?$)");
  return re;
}
const util::Regex& interval_type() {
  // Example: "INTERVAL DAY TO SECOND(3)" captures "DAY TO SECOND" and "3".
  static const util::Regex re(R"(^INTERVAL(?: ([A-Z ]+?))?\s*(?:\(\s*(\d+)\s*\))?$)");
  return re;
}

// The PostgreSQL types an imported schema commonly holds beyond the generic ones, by their
// normalised text; SQLAlchemy's generic type where it renders the same DDL, else the dialect's.
std::optional<TypeResult> map_postgres_type(const std::string& norm) {
  // Keyed by normalised text, so these entries must be written upper-case with single blanks.
  static const std::map<std::string, std::pair<std::string, std::string>, std::less<>> k_plain = {
      {"DOUBLE PRECISION", {"Double", "float"}},
      {"FLOAT8", {"Double", "float"}},
      {"FLOAT", {"Double", "float"}},
      {"REAL", {"REAL", "float"}},
      {"FLOAT4", {"REAL", "float"}},
      {"BYTEA", {"LargeBinary", "bytes"}},
      {"TSVECTOR", {"TSVECTOR", "str"}},
      {"INET", {"INET", "Any"}},
      {"CIDR", {"CIDR", "Any"}},
      {"MACADDR", {"MACADDR", "str"}},
      {"MACADDR8", {"MACADDR8", "str"}},
      {"MONEY", {"MONEY", "Any"}},
      {"CITEXT", {"CITEXT", "str"}},
      {"CHARACTER VARYING", {"String", "str"}},
  };
  if (auto it = k_plain.find(norm); it != k_plain.end()) return simple(it->second.first, it->second.second);
  // An extension type is imported with the schema it was created in ("public.citext").
  if (util::ends_with(norm, ".CITEXT") && norm.find('.') == norm.size() - 7) return simple("CITEXT", "str");
  if (auto m = character_varying_len().match(norm)) return simple("String(" + *(*m)[1] + ")", "str");
  if (auto m = time_type().match(norm)) {
    // Either TIMETZ or WITH turns the zone on: "TIME(3) WITH TIME ZONE" gives TIME(timezone=True,
    // precision=3), and a plain "TIME" gives Time(timezone=False).
    const bool with_zone = (*m)[1] || ((*m)[3] && *(*m)[3] == "WITH");
    if ((*m)[1] && (*m)[3]) return std::nullopt;  // "TIMETZ WITH TIME ZONE" is no type
    const std::string zone = with_zone ? "True" : "False";
    if ((*m)[2]) return simple("TIME(timezone=" + zone + ", precision=" + *(*m)[2] + ")", "Any");
    return simple("Time(timezone=" + zone + ")", "Any");
  }
  if (auto m = interval_type().match(norm)) {
    std::vector<std::string> args;
    // The fields are trimmed and lowered: "DAY TO SECOND" becomes fields="day to second".
    if ((*m)[1]) args.push_back("fields=\"" + util::py_lower(util::py_strip(*(*m)[1])) + "\"");
    if ((*m)[2]) args.push_back("precision=" + *(*m)[2]);
    if (args.empty()) return simple("INTERVAL", "Any");
    return simple("INTERVAL(" + util::join(args, ", ") + ")", "Any");
  }
  return std::nullopt;
}

// "TEXT[]", "VARCHAR(20)[][]", "public.mood[]": the element mapped on its own; a type that has
// no mapping stays unknown as a whole.
TypeResult map_array(const std::string& raw, const EnumLookup& enum_lookup,
                     std::vector<std::string>* warnings) {
  std::string element = util::py_strip(raw);
  int dimensions = 0;
  // Every trailing "[]" is removed and counted: "VARCHAR(20)[][]" leaves "VARCHAR(20)" with 2
  // dimensions, giving ARRAY(String(20), dimensions=2) and list[list[str]].
  while (util::ends_with(element, "[]")) {
    element = util::py_strip(element.substr(0, element.size() - 2));
    ++dimensions;
  }
  std::vector<std::string> element_warnings;
  // The element goes through map_type, so an element that is an enum in the lookup maps to it. The
  // element's warnings are collected apart so that an unknown element is reported once, under the
  // whole array type.
  TypeResult inner = map_type(element, enum_lookup, &element_warnings);
  if (!element_warnings.empty()) {
    if (warnings) warnings->push_back("Unknown type '" + raw + "'; using String");
    return simple("String", "str");
  }
  // Starting from a copy of the element keeps its is_enum, enum_key and uses_jsonb on the array
  // result.
  TypeResult out = inner;
  std::string python = inner.python_type;
  for (int i = 0; i < dimensions; ++i) python = "list[" + python + "]";
  out.sa_type =
      "ARRAY(" + inner.sa_type + (dimensions > 1 ? ", dimensions=" + std::to_string(dimensions) : "") + ")";
  out.python_type = python;
  return out;
}

}  // namespace

TypeResult map_type(std::string_view raw_type, const EnumLookup& enum_lookup,
                    std::vector<std::string>* warnings) {
  std::string raw = util::py_strip(raw_type);
  if (raw.empty()) {
    if (warnings) warnings->push_back("Column type is empty; using String");
    return simple("String", "str");
  }
  // The enum lookup runs before every other check, so an enum key equal to a built-in name wins.
  // The key is trimmed and lowered, but its inner whitespace is not collapsed.
  std::string key = util::py_lower(raw);
  if (auto it = enum_lookup.find(key); it != enum_lookup.end()) {
    TypeResult r = simple(it->second, "str");
    r.is_enum = true;
    r.enum_key = key;
    return r;
  }
  std::string norm = normalized_type_text(raw);
  // Arrays are detected on the normalised text, but map_array receives the raw text so its warning
  // quotes the column's own spelling.
  if (util::ends_with(norm, "[]")) return map_array(raw, enum_lookup, warnings);
  std::string canonical = logic::canonicalize_postgres_type_token(raw);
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
  // Any other text starting with VARCHAR, for example "VARCHAR(MAX)", becomes an unbounded String
  // without a warning.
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
  // The same applies to numeric texts the two patterns do not parse, such as "NUMERIC(10,2,3)":
  // they become a bare Numeric.
  if (util::starts_with(norm, "NUMERIC") || util::starts_with(norm, "DECIMAL") ||
      util::starts_with(norm, "NUMBER")) {
    return simple("Numeric", "float");
  }
  if (auto known = map_postgres_type(norm)) return *known;
  if (warnings) warnings->push_back("Unknown type '" + raw + "'; using String");
  return simple("String", "str");
}

// True only for the two serial canonical tokens; a plain "integer" or "bigint" is false.
bool is_serial_type(std::string_view raw_type) {
  std::string canonical = logic::canonicalize_postgres_type_token(util::py_strip(raw_type));
  return canonical == "serial4" || canonical == "serial8";
}

// Rows with the same qualified name, compared case-insensitively, merge into one entry in
// first-seen order, and var_name, schema and name come from the first such row. A row with neither
// a qualified name nor both a schema and a type is skipped.
EnumCatalog build_enum_catalog(const std::vector<model::TechEnum>& rows) {
  EnumCatalog catalog;
  std::map<std::string, std::size_t> position;
  for (const auto& row : rows) {
    std::string schema = util::py_strip(row.schema_name);
    std::string type = util::py_strip(row.enum_type);
    std::string qualified = util::py_strip(row.qualified_enum);
    // Example: schema "public" and type "mood" give the key "public.mood".
    if (qualified.empty() && !schema.empty() && !type.empty()) qualified = schema + "." + type;
    if (qualified.empty()) continue;
    std::string key = util::py_lower(qualified);
    auto [it, inserted] = position.emplace(key, catalog.size());
    if (inserted) {
      EnumContext ctx;
      // Derived from the type name alone: "public.mood" and "audit.mood" both give "Mood".
      ctx.var_name = pascal_case(type);
      ctx.schema = schema;
      ctx.name = type;
      catalog.emplace_back(key, std::move(ctx));
    }
    EnumContext& ctx = catalog[it->second].second;
    std::vector<std::string> values;
    // Each comma piece is trimmed and loses one quote at each end: "'happy', 'sad'" gives happy
    // and sad.
    for (const std::string& piece : util::split(row.enum_value, ',')) {
      std::string v = util::py_strip(piece);
      if (v.empty()) continue;
      if (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.erase(0, 1);
      if (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.pop_back();
      v = util::py_strip(v);
      if (!v.empty()) values.push_back(std::move(v));
    }
    // When no piece survives, the whole trimmed text becomes the single value, so ",," gives the
    // value ",,".
    if (values.empty()) values.push_back(util::py_strip(row.enum_value));
    // Values repeated within a row or across merged rows are kept once, in first-seen order.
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
  // Collapsing whitespace makes predicates that differ only in layout compare equal; an absent
  // predicate gives "".
  return predicate ? util::collapse_whitespace(*predicate) : std::string();
}

std::map<std::string, std::vector<IndexContext>> build_index_contexts(const std::vector<model::Index>& rows,
                                                                      std::vector<std::string>* warnings) {
  std::map<std::string, std::vector<IndexContext>> out;
  // Duplicate detection ignores the case of the table but not of the index name.
  std::set<std::pair<std::string, std::string>> seen;  // (lower table, name)
  for (const auto& row : rows) {
    std::string name = util::py_strip(row.index_name);
    std::string shown = name.empty() ? "<unnamed>" : name;
    // The token checks run before the name test, so even an unnamed index warns here, shown as
    // "<unnamed>".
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
    // A row without a table or a name is dropped without a warning.
    if (table.empty() || name.empty()) continue;
    std::string table_key = util::py_lower(table);
    // The first row with a given name on a table is kept; later ones only add a warning.
    if (!seen.emplace(table_key, name).second) {
      if (warnings)
        warnings->push_back("Duplicate IndexName '" + name + "' on " + table + " skipped during codegen");
      continue;
    }
    IndexContext ctx;
    ctx.name = name;
    ctx.columns = row.columns_list();
    ctx.unique = row.is_unique();
    ctx.unique_index = row.is_unique_index();
    ctx.where = normalize_where(row.where);
    out[table_key].push_back(std::move(ctx));
  }
  for (auto& [key, list] : out) {
    // Each table's list ends up ordered by name in byte order, whatever the order of the rows.
    std::stable_sort(list.begin(), list.end(),
                     [](const IndexContext& a, const IndexContext& b) { return a.name < b.name; });
  }
  return out;
}

}  // namespace korvel::generators
