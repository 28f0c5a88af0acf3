/*
 * Checks a known sheet's stored layout object against its canonical headers, its column classes
 * and its data rows, and converts a parsed layout back to JSON. check_layout walks numbered rules
 * in order and returns the first violation as text. It fills the KnownSheetLayout as it goes, so
 * on failure the layout is only partly filled. find_known_sheet_layout_violation exposes the
 * message and parse_consistent_known_sheet_layout the parsed layout, both through the same check.
 * known_sheet_layout_to_json writes the fields back and adds preserved_columns only for the second
 * contract version.
 */
#include "korvel/storage/layout_contract.hpp"

#include <algorithm>
#include <set>

#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

using Violation = std::optional<std::string>;

// Linear search that compares each element with a string_view; it works on vectors and spans of
// strings.
template <class List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Reads one of the three header arrays (rule 1).
Violation read_header_array(const util::JsonObject& layout, std::string_view key,
                            std::vector<std::string>& out) {
  // Each entry must be unique text. Synthetic keys skip the blank and formula checks, while other
  // headers may not be blank or start with '=', '+', '-' or '@'. Entries are appended to out,
  // which must start empty.
  const util::Json* value = layout.find(key);
  if (value == nullptr || !value->is_array()) return std::string(key) + " is not an array";
  std::set<std::string_view> seen;
  for (const auto& item : value->as_array()) {
    if (!item.is_string()) return std::string(key) + " holds a non-text entry";
    const std::string& header = item.as_string();
    if (!seen.insert(header).second) return std::string(key) + " repeats " + header;
    if (!is_preserved_known_sheet_column_key(header)) {
      if (util::is_blank(header)) return std::string(key) + " holds a blank header";
      char first = header.front();
      if (first == '=' || first == '+' || first == '-' || first == '@') {
        return std::string(key) + " holds a formula-like header " + header;
      }
    }
    out.push_back(header);
  }
  return std::nullopt;
}

Violation read_descriptor(const util::Json& item, PreservedColumn& out) {
  if (!item.is_object()) return std::string("preserved column descriptor is not an object");
  const util::JsonObject& d = item.as_object();
  const util::Json* key = d.find("storage_key");
  // storage_key wins over key when both are present, and the chosen key must have the synthetic
  // form.
  if (key == nullptr) key = d.find("key");
  if (key == nullptr || !key->is_string() || !is_preserved_known_sheet_column_key(key->as_string())) {
    return std::string("preserved column descriptor has no synthetic storage_key");
  }
  out.storage_key = key->as_string();
  if (const util::Json* header = d.find("display_header")) {
    // display_header may be absent or an empty string; any other value, including null or a
    // number, fails.
    if (!header->is_string() || !header->as_string().empty()) {
      return "preserved column " + out.storage_key + " has a display header";
    }
  }
  const util::Json* kind = d.find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != PRESERVED_COLUMN_KIND) {
    return "preserved column " + out.storage_key + " has a wrong kind";
  }
  out.kind = kind->as_string();
  const util::Json* position = d.find("position_hint");
  // position_hint wins over position, and the value must be an integer of at least 1.
  if (position == nullptr) position = d.find("position");
  if (position == nullptr || !position->is_int() || position->as_int() < 1) {
    return "preserved column " + out.storage_key + " has no position of at least 1";
  }
  out.position_hint = position->as_int();
  return std::nullopt;
}

Violation check_layout(std::span<const std::string> canonical, const ColumnClasses& classes,
                       const util::Json& json, std::span<const util::JsonObject> rows,
                       KnownSheetLayout& layout) {
  if (!json.is_object()) return std::string("layout is not an object");
  const util::JsonObject& obj = json.as_object();
  const util::Json* version = obj.find(LAYOUT_CONTRACT_VERSION_KEY);
  if (version == nullptr || !version->is_string() ||
      (version->as_string() != KNOWN_SHEET_LAYOUT_CONTRACT_VERSION &&
       version->as_string() != KNOWN_SHEET_LAYOUT_CONTRACT_VERSION_V2)) {
    return std::string("unsupported contract_version");
  }
  layout.contract_version = version->as_string();
  // v2 decides rule 6: v1 forbids synthetic keys anywhere, while v2 requires them to match
  // preserved_columns.
  const bool v2 = layout.contract_version == KNOWN_SHEET_LAYOUT_CONTRACT_VERSION_V2;

  // Rule 1.
  if (auto v = read_header_array(obj, LAYOUT_VISIBLE_COLUMN_ORDER_KEY, layout.visible_column_order)) return v;
  if (auto v = read_header_array(obj, LAYOUT_CUSTOM_COLUMNS_KEY, layout.custom_columns)) return v;
  if (auto v = read_header_array(obj, LAYOUT_MISSING_OPTIONAL_SYSTEM_COLUMNS_KEY,
                                 layout.missing_optional_system_columns)) {
    return v;
  }
  const auto& visible = layout.visible_column_order;
  const auto& custom = layout.custom_columns;
  const auto& missing = layout.missing_optional_system_columns;
  auto is_canonical = [&](std::string_view h) { return contains(canonical, h); };

  // Rule 2.
  for (const auto& h : missing) {
    // A missing header must be canonical, be classed optional-system in classes, and be absent
    // from the visible order.
    const std::string* cls = find_column_class(classes, h);
    if (!is_canonical(h) || cls == nullptr || *cls != COLUMN_CLASS_OPTIONAL_SYSTEM) {
      return "missing column " + h + " is not an optional-system header";
    }
    if (contains(visible, h)) return "missing column " + h + " is visible";
  }
  // Rule 3.
  for (const auto& h : custom) {
    // Custom names may not reuse a canonical header or take the synthetic key form.
    if (is_canonical(h) || is_preserved_known_sheet_column_key(h))
      return "custom column " + h + " is reserved";
  }
  // Rule 4.
  std::set<std::string_view> visible_canonical;
  // The check compares sets, so canonical headers may appear in any visible order. Still, every
  // canonical header not listed as missing must be visible. With canonical {a, b, c} and missing
  // {c}, the visible canonical headers must be exactly {a, b}.
  for (const auto& h : visible) {
    if (is_canonical(h)) visible_canonical.insert(h);
  }
  std::set<std::string_view> expected_canonical;
  for (const auto& h : canonical) {
    if (!contains(missing, h)) expected_canonical.insert(h);
  }
  if (visible_canonical != expected_canonical) return std::string("visible canonical headers do not match");
  // Rule 5.
  std::vector<std::string> visible_custom;
  std::vector<std::string> visible_synthetic;
  for (const auto& h : visible) {
    if (is_canonical(h)) continue;
    if (is_preserved_known_sheet_column_key(h)) {
      visible_synthetic.push_back(h);
    } else {
      visible_custom.push_back(h);
    }
  }
  // The custom headers of the visible order must equal custom_columns in the same order, not just
  // as a set.
  if (visible_custom != custom) return std::string("custom columns differ from the visible order");
  std::set<std::string_view> row_custom;
  std::set<std::string_view> row_synthetic;
  // Gathers the non-canonical keys of every row, split into synthetic and custom. With rows
  // present, each custom column must appear as a key in at least one row, and no row may hold an
  // unlisted custom key; row values are not inspected.
  for (const auto& row : rows) {
    for (const auto& m : row) {
      if (is_canonical(m.key)) continue;
      if (is_preserved_known_sheet_column_key(m.key)) {
        row_synthetic.insert(m.key);
      } else {
        row_custom.insert(m.key);
      }
    }
  }
  // A sheet without data rows may still carry custom headers the user added; there is no row
  // to disagree with them.
  if (!rows.empty() && row_custom != std::set<std::string_view>(custom.begin(), custom.end())) {
    return std::string("custom keys of the rows differ from custom_columns");
  }
  // Rule 6.
  if (!v2) {
    // In v1 any preserved_columns member is ignored; only the absence of synthetic keys is
    // checked.
    if (!row_synthetic.empty()) return std::string("v1 rows hold synthetic keys");
    if (!visible_synthetic.empty()) return std::string("v1 visible order holds synthetic keys");
    return std::nullopt;
  }
  const util::Json* preserved = obj.find(LAYOUT_PRESERVED_COLUMNS_KEY);
  // In v2 the array is required even when the sheet has no unnamed columns; it may then be empty.
  if (preserved == nullptr || !preserved->is_array()) return std::string("preserved_columns is not an array");
  std::vector<std::string> descriptor_keys;
  for (const auto& item : preserved->as_array()) {
    PreservedColumn column;
    if (auto v = read_descriptor(item, column)) return v;
    // Validation already allowed only an absent or empty display header, so after this clear the
    // parsed layout always holds an empty one.
    column.display_header.clear();
    if (contains(descriptor_keys, column.storage_key))
      return "preserved column " + column.storage_key + " repeats";
    if (is_canonical(column.storage_key) || contains(custom, column.storage_key) ||
        contains(missing, column.storage_key)) {
      return "preserved column " + column.storage_key + " is also a named column";
    }
    // Positions must strictly ascend in array order: hints 2, 5, 9 pass, while 2, 2 fails.
    if (!layout.preserved_columns.empty() &&
        column.position_hint <= layout.preserved_columns.back().position_hint) {
      return std::string("preserved column positions do not ascend");
    }
    descriptor_keys.push_back(column.storage_key);
    layout.preserved_columns.push_back(std::move(column));
  }
  // Each descriptor key must occur in some row, and each synthetic row key must have a descriptor.
  // With no rows, this forces preserved_columns to be empty.
  if (row_synthetic != std::set<std::string_view>(descriptor_keys.begin(), descriptor_keys.end())) {
    return std::string("synthetic keys of the rows differ from preserved_columns");
  }
  // The visible order must list the synthetic keys exactly in descriptor order, which is also
  // ascending position order.
  if (visible_synthetic != descriptor_keys) return std::string("synthetic keys of the visible order differ");
  return std::nullopt;
}

// Converts header lists to JSON arrays of strings for known_sheet_layout_to_json.
util::Json string_array(const std::vector<std::string>& items) {
  util::JsonArray out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return util::Json(std::move(out));
}

}  // namespace

util::JsonObject known_sheet_layout_to_json(const KnownSheetLayout& layout) {
  util::JsonObject out;
  out.set(std::string(LAYOUT_VISIBLE_COLUMN_ORDER_KEY), string_array(layout.visible_column_order));
  out.set(std::string(LAYOUT_CUSTOM_COLUMNS_KEY), string_array(layout.custom_columns));
  out.set(std::string(LAYOUT_MISSING_OPTIONAL_SYSTEM_COLUMNS_KEY),
          string_array(layout.missing_optional_system_columns));
  out.set(std::string(LAYOUT_CONTRACT_VERSION_KEY), util::Json(layout.contract_version));
  // preserved_columns is written only for v2, matching the check, so a v1 layout's JSON never
  // carries it.
  if (layout.contract_version == KNOWN_SHEET_LAYOUT_CONTRACT_VERSION_V2) {
    util::JsonArray preserved;
    for (const auto& p : layout.preserved_columns) {
      util::JsonObject d;
      d.set("storage_key", util::Json(p.storage_key));
      // Each descriptor is written under storage_key and position_hint, never under the key or
      // position fallbacks that the reader accepts.
      d.set("display_header", util::Json(p.display_header));
      d.set("kind", util::Json(p.kind));
      d.set("position_hint", util::Json(p.position_hint));
      preserved.emplace_back(std::move(d));
    }
    out.set(std::string(LAYOUT_PRESERVED_COLUMNS_KEY), util::Json(std::move(preserved)));
  }
  return out;
}

std::optional<std::string> find_known_sheet_layout_violation(std::span<const std::string> canonical_headers,
                                                             const ColumnClasses& column_classes,
                                                             const util::Json& layout,
                                                             std::span<const util::JsonObject> rows) {
  // The parsed layout is discarded; only the first violation message, if any, is returned.
  KnownSheetLayout parsed;
  return check_layout(canonical_headers, column_classes, layout, rows, parsed);
}

std::optional<KnownSheetLayout> parse_consistent_known_sheet_layout(
    std::span<const std::string> canonical_headers, const ColumnClasses& column_classes,
    const util::Json& layout, std::span<const util::JsonObject> rows) {
  KnownSheetLayout parsed;
  // Any violation yields nullopt, and its message is not kept.
  if (check_layout(canonical_headers, column_classes, layout, rows, parsed)) return std::nullopt;
  return parsed;
}

}  // namespace korvel::storage
