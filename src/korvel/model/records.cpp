/*
 * Builds flat schema records from JSON rows, turns them back into rows, and sets single fields,
 * all through each type's `RecordTraits` field table of headers and pointers to members. A build
 * collects every failing field before throwing one `RecordBuildError`. Index rows first get bare
 * column tokens prefixed with the row's table binding. `Index` then derives its binding, schema,
 * table and columns from the parsed tokens on every call. `Project` lookups scan its vectors
 * linearly and return pointers into them.
 */
#include "korvel/model/records.hpp"

#include <algorithm>

#include "korvel/util/utf8.hpp"

namespace korvel::model {

namespace {

constexpr std::string_view k_reason_missing = "Field required";
constexpr std::string_view k_reason_not_text = "Input should be a valid string";

// Joins errors in order, e.g. Domain missing and Color numeric give "Domain: Field required;
// Color: Input should be a valid string"; no errors give "".
std::string join_field_errors(const std::vector<RecordFieldError>& errors) {
  std::string out;
  for (const auto& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.header;
    out += ": ";
    out += e.reason;
  }
  return out;
}

template <class List>
bool contains(const List& list, std::string_view value) {
  // Works for arrays of string_view and vectors of string alike, since both compare with a
  // string_view by ==.
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The value under `key`, looked for first at `hint` and the hint moved to where it is found:
// the rows of a sheet share their layout, so a field is nearly always where it was in the row
// before. Row keys are unique, so the first match is the only one.
const util::Json* find_hinted(const util::JsonObject& row, std::string_view key, std::size_t& hint) {
  const auto& members = row.members();
  if (hint < members.size() && members[hint].key == key) return &members[hint].value;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) {
      hint = i;
      return &members[i].value;
    }
  }
  return nullptr;
}

template <class R>
R build_plain(const util::JsonObject& row) {
  using Traits = RecordTraits<R>;
  // One remembered position per field, per record type and per thread; they start at 0 and carry
  // over from call to call.
  static thread_local std::array<std::size_t, Traits::fields.size()> hints{};
  R record{};
  std::vector<RecordFieldError> errors;
  for (std::size_t i = 0; i < Traits::fields.size(); ++i) {
    const FieldInfo& info = Traits::fields[i];
    // Under its header first, else under its field name.
    const util::Json* value = find_hinted(row, info.header, hints[i]);
    // The field-name fallback uses a plain scan and is skipped when name and header are equal, as
    // for every TrefCode field.
    if (value == nullptr && info.field != info.header) value = row.find(info.field);
    // A missing optional field keeps the "" from `R record{}`.
    if (value == nullptr) {
      if (info.required) {
        errors.push_back({std::string(info.field), std::string(info.header), std::string(k_reason_missing)});
      }
      continue;
    }
    // Any present non-text value, such as a number or null, is an error even for an optional
    // field.
    if (!value->is_string()) {
      errors.push_back({std::string(info.field), std::string(info.header), std::string(k_reason_not_text)});
      continue;
    }
    record.*(Traits::members[i]) = value->as_string();
  }
  // Throwing only after the loop lets one build report all failing fields at once.
  if (!errors.empty()) throw RecordBuildError(std::string(Traits::name), std::move(errors));
  return record;
}

// Text of a string member, else nullopt.
std::optional<std::string> text_member(const util::JsonObject& row, std::string_view key) {
  const util::Json* v = row.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> index_row_binding(const util::JsonObject& row) {
  // A non-blank QualifiedTable wins; otherwise both parts must be non-blank, e.g. Schema " s " and
  // Table "t" give "s.t".
  if (auto qt = text_member(row, "QualifiedTable"); qt && !util::is_blank(*qt)) return util::py_strip(*qt);
  auto schema = text_member(row, "Schema");
  auto table = text_member(row, "Table");
  if (schema && table && !util::is_blank(*schema) && !util::is_blank(*table)) {
    return util::py_strip(*schema) + "." + util::py_strip(*table);
  }
  return std::nullopt;
}

std::vector<std::string> split_index_tokens(std::string_view columns) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= bound yields a final piece after a trailing separator; empty pieces are dropped, so
  // "s.t.a, ,b," gives ["s.t.a", "b"] and "" gives none. Stepping by end + 1 relies on the
  // one-character separator.
  while (start <= columns.size()) {
    std::size_t end = columns.find(INDEX_COLUMNS_SEPARATOR, start);
    if (end == std::string_view::npos) end = columns.size();
    std::string token = util::py_strip(columns.substr(start, end - start));
    if (!token.empty()) out.push_back(std::move(token));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The base class is initialised before the members, so the message is joined from `errors` before
// it is moved into `m_errors`.
RecordBuildError::RecordBuildError(std::string record_name, std::vector<RecordFieldError> errors)
    : std::runtime_error(join_field_errors(errors)),
      m_record_name(std::move(record_name)),
      m_errors(std::move(errors)) {}

bool is_true_flag_marker(std::string_view marker) {
  // Lower-cased but not trimmed, so " yes" is false.
  if (util::is_blank(marker)) return false;
  return contains(FLAG_TRUE_VALUES, util::py_lower(marker));
}

bool Column::is_pk() const { return is_true_flag_marker(pk); }
bool Column::is_not_null() const { return is_true_flag_marker(not_null); }
bool Column::is_unique() const { return is_true_flag_marker(unique); }
bool Column::has_fk() const { return !util::is_blank(fk); }
// A PK marker "1" makes the column non-nullable even when Not NULL is blank.
bool Column::nullable() const { return !is_not_null() && !is_pk(); }

IndexColumnToken parse_index_column_token(std::string_view token) {
  IndexColumnToken out;
  out.token = std::string(token);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // Empty segments are skipped, so "s..t.c" still counts three: binding "s.t", column "c". "t.c"
  // gives no binding and column "c"; "a.b.c.d" gives no binding and column "d".
  while (start <= token.size()) {
    std::size_t end = token.find('.', start);
    if (end == std::string_view::npos) end = token.size();
    if (end > start) segments.push_back(token.substr(start, end - start));
    start = end + 1;
  }
  if (segments.size() == static_cast<std::size_t>(QUALIFIED_COLUMN_PART_COUNT)) {
    out.binding = std::string(segments[0]) + "." + std::string(segments[1]);
    out.column = std::string(segments[2]);
  } else if (!segments.empty()) {
    out.column = std::string(segments.back());
  }
  return out;
}

std::vector<std::string> Index::tokens() const { return split_index_tokens(columns); }

std::vector<IndexColumnToken> Index::parsed_tokens() const {
  std::vector<IndexColumnToken> out;
  for (const auto& token : tokens()) out.push_back(parse_index_column_token(token));
  return out;
}

std::vector<std::string> Index::invalid_column_tokens() const {
  std::vector<std::string> out;
  for (const auto& t : parsed_tokens()) {
    // Only tokens with exactly three non-empty segments pass.
    if (!t.binding || t.column.empty()) out.push_back(t.token);
  }
  return out;
}

namespace {
std::vector<std::string> distinct_bindings(const std::vector<IndexColumnToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    // Distinct bindings in first-seen order; tokens without a binding are not counted.
    if (t.binding && !contains(out, *t.binding)) out.push_back(*t.binding);
  }
  return out;
}
}  // namespace

// "s.t.a, b" has one binding, so it is not mixed.
bool Index::has_mixed_table_tokens() const { return distinct_bindings(parsed_tokens()).size() > 1; }

std::string Index::qualified_table() const {
  auto bindings = distinct_bindings(parsed_tokens());
  // Zero or several bindings give "", which makes schema_name() and table() "" too.
  return bindings.size() == 1 ? bindings.front() : std::string();
}

std::string Index::schema_name() const {
  std::string qt = qualified_table();
  std::size_t dot = qt.find('.');
  // A binding is built from two dot-free segments, so its one dot splits schema from table.
  return dot == std::string::npos ? std::string() : qt.substr(0, dot);
}

std::string Index::table() const {
  std::string qt = qualified_table();
  std::size_t dot = qt.find('.');
  return dot == std::string::npos ? qt : qt.substr(dot + 1);
}

std::vector<std::string> Index::columns_list() const {
  std::vector<std::string> out;
  // The temporary vector from parsed_tokens() lives through the loop, so moving its columns out is
  // fine.
  for (auto& t : parsed_tokens()) out.push_back(std::move(t.column));
  return out;
}

bool Index::is_unique() const {
  // Unlike column flags, this marker is trimmed: " Index " counts as unique, "no" does not.
  std::string marker = util::py_lower(util::py_strip(unique));
  if (marker.empty()) return false;
  return contains(INDEX_UNIQUE_TRUE_VALUES, marker) || marker == INDEX_UNIQUE_INDEX_VALUE;
}

bool Index::is_unique_index() const {
  return util::py_lower(util::py_strip(unique)) == INDEX_UNIQUE_INDEX_VALUE;
}

util::JsonObject qualify_index_row(const util::JsonObject& row) {
  auto binding = index_row_binding(row);
  // Each early return gives back a copy of the row as it was.
  if (!binding) return row;
  const util::Json* columns = row.find("Columns");
  if (columns == nullptr || !columns->is_string()) return row;
  auto tokens = split_index_tokens(columns->as_string());
  if (tokens.empty()) return row;
  std::vector<std::string> qualified;
  for (const auto& token : tokens) {
    // Tokens that already carry a binding are kept; with binding "s.t", a bare "c" becomes
    // "s.t.c".
    if (parse_index_column_token(token).binding) {
      qualified.push_back(token);
    } else {
      qualified.push_back(*binding + "." + token);
    }
  }
  util::JsonObject out = row;
  // Rejoining with ", " also drops empty pieces and surrounding blanks from the original text.
  out.set("Columns", util::Json(util::join(qualified, ", ")));
  return out;
}

template <class R>
R build_record(const util::JsonObject& row) {
  return build_plain<R>(row);
}

// The Index specialisation qualifies bare tokens before the generic build.
template <>
Index build_record<Index>(const util::JsonObject& row) {
  return build_plain<Index>(qualify_index_row(row));
}

template <class R>
util::JsonObject record_to_row(const R& record) {
  using Traits = RecordTraits<R>;
  util::JsonObject row;
  // Every field is written, empty ones included, keyed by header in field order.
  for (std::size_t i = 0; i < Traits::fields.size(); ++i) {
    row.members().push_back(
        {std::string(Traits::fields[i].header), util::Json(record.*(Traits::members[i]))});
  }
  return row;
}

template <class R>
void set_record_field(R& record, std::string_view name, const util::Json& value) {
  using Traits = RecordTraits<R>;
  for (std::size_t i = 0; i < Traits::fields.size(); ++i) {
    const FieldInfo& info = Traits::fields[i];
    // The first table entry whose field or header name matches is assigned; the others are not
    // looked at.
    if (info.field != name && info.header != name) continue;
    if (!value.is_string()) {
      throw RecordBuildError(std::string(Traits::name), {{std::string(info.field), std::string(info.header),
                                                          std::string(k_reason_not_text)}});
    }
    record.*(Traits::members[i]) = value.as_string();
    return;
  }
  throw std::invalid_argument(std::string(Traits::name) + " has no field " + std::string(name));
}

// The templates are defined here, so each record type needs explicit instantiation;
// build_record<Index> is left out because its specialisation is defined above.
#define KORVEL_RECORD_INSTANTIATE(R)                    \
  template R build_record<R>(const util::JsonObject&);  \
  template util::JsonObject record_to_row<R>(const R&); \
  template void set_record_field<R>(R&, std::string_view, const util::Json&);

KORVEL_RECORD_INSTANTIATE(Domain)
KORVEL_RECORD_INSTANTIATE(Table)
KORVEL_RECORD_INSTANTIATE(Column)
KORVEL_RECORD_INSTANTIATE(TechRef)
KORVEL_RECORD_INSTANTIATE(TechEnum)
KORVEL_RECORD_INSTANTIATE(CheckRule)
KORVEL_RECORD_INSTANTIATE(SchemaLegend)
KORVEL_RECORD_INSTANTIATE(TrefCode)
template util::JsonObject record_to_row<Index>(const Index&);
template void set_record_field<Index>(Index&, std::string_view, const util::Json&);
#undef KORVEL_RECORD_INSTANTIATE

// ---- Project lookups ------------------------------------------------------------------------

const Table* Project::get_table(std::string_view schema_name, std::string_view table_name) const {
  // First exact match wins; the pointer is into `tables`.
  for (const auto& t : tables) {
    if (t.schema_name == schema_name && t.table == table_name) return &t;
  }
  return nullptr;
}

const Table* Project::get_table_by_qualified_name(std::string_view qualified_name) const {
  std::size_t dot = qualified_name.find('.');
  // Only the first dot splits, so "a.b.c" looks for schema "a" and table "b.c".
  if (dot == std::string_view::npos) return nullptr;
  return get_table(qualified_name.substr(0, dot), qualified_name.substr(dot + 1));
}

std::vector<const Column*> Project::get_columns_for_table(std::string_view qualified_table) const {
  std::vector<const Column*> out;
  for (const auto& c : columns) {
    // Matches on the column's own qualified_table text, not on any Table record.
    if (c.qualified_table == qualified_table) out.push_back(&c);
  }
  return out;
}

const Domain* Project::get_domain(std::string_view domain_name) const {
  for (const auto& d : domains) {
    if (d.domain == domain_name) return &d;
  }
  return nullptr;
}

std::vector<const Index*> Project::get_indexes_for_table(std::string_view schema_name,
                                                         std::string_view table_name) const {
  std::vector<const Index*> out;
  for (const auto& idx : tech_indexes) {
    // Each index's schema and table are re-parsed from its tokens on every call.
    if (idx.schema_name() == schema_name && idx.table() == table_name) out.push_back(&idx);
  }
  return out;
}

const Column* Project::get_column_by_qualified_name(std::string_view qualified_column) const {
  for (const auto& c : columns) {
    if (c.qualified_column == qualified_column) return &c;
  }
  return nullptr;
}

const CheckRule* Project::get_check_rule(std::string_view rule_name) const {
  for (const auto& r : check_rules) {
    if (r.check_rule == rule_name) return &r;
  }
  return nullptr;
}

}  // namespace korvel::model
