#pragma once

// The catalog of known sheets: their canonical headers (the header names of their record),
// default column classes, the synthetic keys of unnamed analytical columns and the row and
// metadata projections that depend on them.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/model/records.hpp"
#include "korvel/util/json.hpp"

namespace korvel::storage {

inline constexpr std::string_view COLUMN_CLASS_REQUIRED = "required";
inline constexpr std::string_view COLUMN_CLASS_OPTIONAL_SYSTEM = "optional-system";

enum class ColumnClass { required, optional_system };

std::string_view column_class_name(ColumnClass column_class);
// "required" / "optional-system"; nullopt for anything else (no trimming).
std::optional<ColumnClass> parse_column_class(std::string_view name);

struct KnownSheetSpec {
  std::string_view sheet_id;
  std::string_view record_name;
  std::span<const model::FieldInfo> fields;
  // One class per field; empty for a sheet without default classes.
  std::span<const ColumnClass> default_classes;
};

namespace detail {
using enum ColumnClass;
inline constexpr ColumnClass k_tables_classes[] = {required,        required, required,
                                                   optional_system, required, optional_system};
inline constexpr ColumnClass k_columns_classes[] = {
    required,        required,        required,        optional_system, optional_system,
    optional_system, optional_system, optional_system, optional_system, optional_system,
    optional_system, required,        optional_system};
inline constexpr ColumnClass k_domains_classes[] = {required, optional_system, optional_system};
inline constexpr ColumnClass k_tech_ref_classes[] = {required, optional_system, required, optional_system};
inline constexpr ColumnClass k_tech_enums_classes[] = {required, required, required, optional_system,
                                                       optional_system};
inline constexpr ColumnClass k_tech_indexes_classes[] = {required, required, optional_system,
                                                         optional_system};
inline constexpr ColumnClass k_tech_checks_classes[] = {required, required, optional_system};
}  // namespace detail

// In catalog order.
inline constexpr std::array<KnownSheetSpec, 9> KNOWN_SHEET_CATALOG = {{
    {"tables", "Table", model::RecordTraits<model::Table>::fields, detail::k_tables_classes},
    {"columns", "Column", model::RecordTraits<model::Column>::fields, detail::k_columns_classes},
    {"domains", "Domain", model::RecordTraits<model::Domain>::fields, detail::k_domains_classes},
    {"ref.tref_code", "TrefCode", model::RecordTraits<model::TrefCode>::fields, {}},
    {"tech.ref", "TechRef", model::RecordTraits<model::TechRef>::fields, detail::k_tech_ref_classes},
    {"tech.enums", "TechEnum", model::RecordTraits<model::TechEnum>::fields, detail::k_tech_enums_classes},
    {"tech.indexes", "Index", model::RecordTraits<model::Index>::fields, detail::k_tech_indexes_classes},
    {"tech.checks", "CheckRule", model::RecordTraits<model::CheckRule>::fields,
     detail::k_tech_checks_classes},
    {"tech.schemaLegend", "SchemaLegend", model::RecordTraits<model::SchemaLegend>::fields, {}},
}};

inline constexpr std::array<std::string_view, 9> KNOWN_SHEET_IDS = {
    "tables",     "columns",      "domains",     "ref.tref_code",    "tech.ref",
    "tech.enums", "tech.indexes", "tech.checks", "tech.schemaLegend"};

inline constexpr std::array<std::string_view, 7> KNOWN_SHEET_IDS_WITH_COLUMN_CLASSES = {
    "tables", "columns", "domains", "tech.ref", "tech.enums", "tech.indexes", "tech.checks"};

inline constexpr std::string_view PRESERVED_COLUMN_KEY_PREFIX = "__unnamed_col_";
inline constexpr std::string_view PRESERVED_COLUMN_KIND = "unnamed-analytical";

// Header -> class, in header order.
using ColumnClasses = std::vector<std::pair<std::string, std::string>>;

const KnownSheetSpec* find_known_sheet(std::string_view sheet_id);
bool is_known_sheet(std::string_view sheet_id);

// Copy of the sheet's default classes, or nullopt (unknown sheet or a sheet without classes).
std::optional<ColumnClasses> get_known_sheet_default_column_classes(std::string_view sheet_id);
// The sheet's canonical headers, or nullopt for an unknown sheet.
std::optional<std::vector<std::string>> get_known_sheet_canonical_headers(std::string_view sheet_id);
// The class of `header` in `classes`, or nullptr.
const std::string* find_column_class(const ColumnClasses& classes, std::string_view header);

// Effective classes of a configured sheet entry ("id", "headers", optional "column_classes"):
// catalog defaults, "required" for headers the catalog does not list, then the configured
// pairs, which cannot relax a header whose default is "required".
ColumnClasses get_known_sheet_column_classes(const util::JsonObject& sheet_info);
// Whether the entry's "column_classes" is acceptable (absent is acceptable).
bool has_valid_known_sheet_column_classes(const util::JsonObject& sheet_info);

// "__unnamed_col_" followed by exactly two ASCII digits.
bool is_preserved_known_sheet_column_key(std::string_view key);
// "__unnamed_col_NN" for 1 <= number <= 99.
std::string make_preserved_known_sheet_column_key(int number);
util::JsonObject strip_preserved_known_sheet_columns(const util::JsonObject& row);
void strip_preserved_known_sheet_columns_in_place(util::JsonObject& row);

// For a known sheet, the row's canonical headers in canonical order; otherwise a copy.
util::JsonObject project_known_sheet_row(std::string_view sheet_id, const util::JsonObject& row);

// nullopt for an empty or absent object; a copy for an unknown sheet; for a known sheet a
// copy without "layout", or nullopt when nothing remains.
std::optional<util::JsonObject> drop_known_sheet_layout_meta(std::string_view sheet_id,
                                                             const std::optional<util::JsonObject>& meta);

}  // namespace korvel::storage
