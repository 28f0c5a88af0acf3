#pragma once

// The layout record of a known sheet (the "layout" member of a sheet file's "_meta"): which
// columns the worksheet showed, in which order, which custom columns it added, which
// optional-system columns it lacked and where its unnamed analytical columns were. The
// workbook writer uses a record only when it is consistent with the configured headers and
// the data rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/util/json.hpp"

namespace korvel::storage {

inline constexpr std::string_view KNOWN_SHEET_LAYOUT_CONTRACT_VERSION = "v1";
inline constexpr std::string_view KNOWN_SHEET_LAYOUT_CONTRACT_VERSION_V2 = "v2";

inline constexpr std::string_view LAYOUT_VISIBLE_COLUMN_ORDER_KEY = "visible_column_order";
inline constexpr std::string_view LAYOUT_CUSTOM_COLUMNS_KEY = "custom_columns";
inline constexpr std::string_view LAYOUT_MISSING_OPTIONAL_SYSTEM_COLUMNS_KEY =
    "missing_optional_system_columns";
inline constexpr std::string_view LAYOUT_CONTRACT_VERSION_KEY = "contract_version";
inline constexpr std::string_view LAYOUT_PRESERVED_COLUMNS_KEY = "preserved_columns";

// One unnamed analytical column of a v2 layout record.
struct PreservedColumn {
  std::string storage_key;     // "__unnamed_col_NN"
  std::string display_header;  // always ""
  std::string kind;            // always "unnamed-analytical"
  std::int64_t position_hint;  // 1-based worksheet column number
  bool operator==(const PreservedColumn&) const = default;
};

struct KnownSheetLayout {
  std::vector<std::string> visible_column_order;
  std::vector<std::string> custom_columns;
  std::vector<std::string> missing_optional_system_columns;
  std::string contract_version = std::string(KNOWN_SHEET_LAYOUT_CONTRACT_VERSION);
  std::vector<PreservedColumn> preserved_columns;  // v2 only
  bool operator==(const KnownSheetLayout&) const = default;
};

// The record as written into "_meta": keys in contract order, "preserved_columns" only for v2.
util::JsonObject known_sheet_layout_to_json(const KnownSheetLayout& layout);

// The first broken consistency rule of a layout record, as a short text for debug logs;
// nullopt when the record is consistent. `canonical_headers` are the headers configured
// for the sheet and `column_classes` their effective classes
// (get_known_sheet_column_classes).
std::optional<std::string> find_known_sheet_layout_violation(std::span<const std::string> canonical_headers,
                                                             const ColumnClasses& column_classes,
                                                             const util::Json& layout,
                                                             std::span<const util::JsonObject> rows);

// The typed record when it is consistent, else nullopt.
std::optional<KnownSheetLayout> parse_consistent_known_sheet_layout(
    std::span<const std::string> canonical_headers, const ColumnClasses& column_classes,
    const util::Json& layout, std::span<const util::JsonObject> rows);

inline bool is_known_sheet_layout_consistent(std::span<const std::string> canonical_headers,
                                             const ColumnClasses& column_classes, const util::Json& layout,
                                             std::span<const util::JsonObject> rows) {
  return !find_known_sheet_layout_violation(canonical_headers, column_classes, layout, rows).has_value();
}

}  // namespace korvel::storage
