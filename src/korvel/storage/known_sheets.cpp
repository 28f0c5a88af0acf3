/*
 * Answers questions about the fixed catalog of known sheets and applies it to configured sheet
 * entries, rows and metadata. Every lookup goes through find_known_sheet, a linear scan of
 * KNOWN_SHEET_CATALOG. A spec's fields and default_classes are read side by side, index i of one
 * matching index i of the other. Column classes are built in two passes, first from the entry's
 * headers and catalog defaults, then from its configured overrides.
 * has_valid_known_sheet_column_classes judges the same overrides more strictly. The preserved-key
 * helpers recognise, build and strip the synthetic keys of unnamed columns.
 */
#include "korvel/storage/known_sheets.hpp"

#include <algorithm>

#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

// An absent or non-text "id" yields an empty id, which matches no catalog entry, so the entry is
// treated as an unknown sheet.
std::string sheet_id_of(const util::JsonObject& sheet_info) {
  const util::Json* id = sheet_info.find("id");
  return id != nullptr && id->is_string() ? id->as_string() : std::string();
}

// nullopt when the sheet is unknown, has no default classes, or does not list the header among its
// fields.
std::optional<ColumnClass> default_class_of(const KnownSheetSpec* spec, std::string_view header) {
  if (spec == nullptr || spec->default_classes.empty()) return std::nullopt;
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    if (spec->fields[i].header == header) return spec->default_classes[i];
  }
  return std::nullopt;
}

}  // namespace

std::string_view column_class_name(ColumnClass column_class) {
  // Every value other than required maps to the optional-system name.
  return column_class == ColumnClass::required ? COLUMN_CLASS_REQUIRED : COLUMN_CLASS_OPTIONAL_SYSTEM;
}

std::optional<ColumnClass> parse_column_class(std::string_view name) {
  if (name == COLUMN_CLASS_REQUIRED) return ColumnClass::required;
  if (name == COLUMN_CLASS_OPTIONAL_SYSTEM) return ColumnClass::optional_system;
  return std::nullopt;
}

const KnownSheetSpec* find_known_sheet(std::string_view sheet_id) {
  for (const auto& spec : KNOWN_SHEET_CATALOG) {
    if (spec.sheet_id == sheet_id) return &spec;
  }
  return nullptr;
}

bool is_known_sheet(std::string_view sheet_id) { return find_known_sheet(sheet_id) != nullptr; }

// Builds one pair per catalog field, in field order, and names each class as text.
std::optional<ColumnClasses> get_known_sheet_default_column_classes(std::string_view sheet_id) {
  const KnownSheetSpec* spec = find_known_sheet(sheet_id);
  if (spec == nullptr || spec->default_classes.empty()) return std::nullopt;
  ColumnClasses out;
  for (std::size_t i = 0; i < spec->fields.size(); ++i) {
    out.emplace_back(std::string(spec->fields[i].header),
                     std::string(column_class_name(spec->default_classes[i])));
  }
  return out;
}

std::optional<std::vector<std::string>> get_known_sheet_canonical_headers(std::string_view sheet_id) {
  const KnownSheetSpec* spec = find_known_sheet(sheet_id);
  if (spec == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& f : spec->fields) out.emplace_back(f.header);
  return out;
}

const std::string* find_column_class(const ColumnClasses& classes, std::string_view header) {
  for (const auto& [h, c] : classes) {
    if (h == header) return &c;
  }
  return nullptr;
}

ColumnClasses get_known_sheet_column_classes(const util::JsonObject& sheet_info) {
  const KnownSheetSpec* spec = find_known_sheet(sheet_id_of(sheet_info));
  ColumnClasses classes;
  // Each distinct non-blank text header gets its catalog default, or "required" when the catalog
  // does not list it. Non-text, blank and repeated headers are skipped, and the first occurrence
  // keeps its place.
  if (const util::Json* headers = sheet_info.find("headers"); headers != nullptr && headers->is_array()) {
    for (const auto& h : headers->as_array()) {
      if (!h.is_string() || util::is_blank(h.as_string())) continue;
      if (find_column_class(classes, h.as_string()) != nullptr) continue;
      auto def = default_class_of(spec, h.as_string());
      classes.emplace_back(h.as_string(),
                           std::string(column_class_name(def.value_or(ColumnClass::required))));
    }
  }
  const util::Json* configured = sheet_info.find("column_classes");
  if (configured == nullptr || !configured->is_object()) return classes;
  // Overrides are applied one by one after trimming key and value. An override is ignored when its
  // value is not text, its class name is unknown, its key is not among the headers, or its catalog
  // default is required. For example, {" notes ": "optional-system"} relaxes a header notes that
  // the catalog does not list, since its default is nullopt rather than required.
  for (const auto& [raw_key, raw_value] : configured->as_object()) {
    if (!raw_value.is_string()) continue;
    std::string key = util::py_strip(raw_key);
    std::string value = util::py_strip(raw_value.as_string());
    if (key.empty() || !parse_column_class(value)) continue;
    auto it = std::find_if(classes.begin(), classes.end(), [&](const auto& p) { return p.first == key; });
    if (it == classes.end()) continue;
    if (default_class_of(spec, key) == ColumnClass::required) continue;
    it->second = value;
  }
  return classes;
}

// Unlike get_known_sheet_column_classes, this rejects the whole entry on the first bad pair
// instead of skipping it.
bool has_valid_known_sheet_column_classes(const util::JsonObject& sheet_info) {
  const util::Json* configured = sheet_info.find("column_classes");
  if (configured == nullptr || configured->is_null()) return true;
  if (!configured->is_object()) return false;
  const KnownSheetSpec* spec = find_known_sheet(sheet_id_of(sheet_info));
  bool has_defaults = spec != nullptr && !spec->default_classes.empty();
  for (const auto& [raw_key, raw_value] : configured->as_object()) {
    if (!raw_value.is_string()) return false;
    std::string key = util::py_strip(raw_key);
    auto value = parse_column_class(util::py_strip(raw_value.as_string()));
    if (key.empty() || !value) return false;
    // Sheets without default classes, including unknown sheets, accept any well-formed key.
    if (!has_defaults) continue;
    auto def = default_class_of(spec, key);
    // With defaults, a key must be a catalog field, and a field whose default is required may only
    // be configured as required.
    if (!def) return false;
    if (*def == ColumnClass::required && *value != ColumnClass::required) return false;
  }
  return true;
}

bool is_preserved_known_sheet_column_key(std::string_view key) {
  // Only the prefix plus two characters, both ASCII digits, qualifies: "__unnamed_col_07" does,
  // while "__unnamed_col_7" and "__unnamed_col_007" do not.
  if (key.size() != PRESERVED_COLUMN_KEY_PREFIX.size() + 2) return false;
  if (key.substr(0, PRESERVED_COLUMN_KEY_PREFIX.size()) != PRESERVED_COLUMN_KEY_PREFIX) return false;
  char a = key[key.size() - 2];
  char b = key[key.size() - 1];
  return a >= '0' && a <= '9' && b >= '0' && b <= '9';
}

std::string make_preserved_known_sheet_column_key(int number) {
  std::string out(PRESERVED_COLUMN_KEY_PREFIX);
  // Writes only the tens and units digits, so 7 gives "__unnamed_col_07" and 42 gives
  // "__unnamed_col_42".
  out += static_cast<char>('0' + (number / 10) % 10);
  out += static_cast<char>('0' + number % 10);
  return out;
}

// Copies the row without synthetic keys and keeps the order of the remaining members.
util::JsonObject strip_preserved_known_sheet_columns(const util::JsonObject& row) {
  util::JsonObject out;
  out.members().reserve(row.size());
  for (const auto& m : row) {
    if (!is_preserved_known_sheet_column_key(m.key)) out.members().push_back(m);
  }
  return out;
}

void strip_preserved_known_sheet_columns_in_place(util::JsonObject& row) {
  auto& members = row.members();
  // Erase-remove keeps the order of the surviving members.
  members.erase(
      std::remove_if(members.begin(), members.end(),
                     [](const util::JsonMember& m) { return is_preserved_known_sheet_column_key(m.key); }),
      members.end());
}

util::JsonObject project_known_sheet_row(std::string_view sheet_id, const util::JsonObject& row) {
  const KnownSheetSpec* spec = find_known_sheet(sheet_id);
  // An unknown sheet's row is returned whole, custom and synthetic keys included.
  if (spec == nullptr) return row;
  util::JsonObject out;
  // Canonical headers absent from the row are left out rather than added, and every non-canonical
  // key is dropped.
  for (const auto& f : spec->fields) {
    if (const util::Json* v = row.find(f.header)) out.members().push_back({std::string(f.header), *v});
  }
  return out;
}

std::optional<util::JsonObject> drop_known_sheet_layout_meta(std::string_view sheet_id,
                                                             const std::optional<util::JsonObject>& meta) {
  if (!meta || meta->empty()) return std::nullopt;
  if (!is_known_sheet(sheet_id)) return meta;
  util::JsonObject out = *meta;
  out.erase("layout");
  // If "layout" was the only member, the result is nullopt rather than an empty object.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace korvel::storage
