#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::storage {

inline constexpr std::string_view SHEET_META_FILE = "sheet_meta.json";
inline constexpr std::string_view VALIDATION_RULES_FILE = "validation_rules.json";
inline constexpr std::string_view REFERENCE_FORMATS_FILE = "reference_formats.json";
inline constexpr std::string_view STYLES_FILE = "styles.json";
inline constexpr std::string_view CELL_FORMULAS_FILE = "cell_formulas.json";
inline constexpr std::string_view CONDITIONAL_FORMATTING_FILE = "conditional_formatting.json";
inline constexpr std::string_view TECH_REF_FILE = "tech_ref.json";
inline constexpr std::string_view TECH_SCHEMA_LEGEND_FILE = "tech_schema_legend.json";
inline constexpr std::string_view DOMAINS_DEFAULT_FILE = "domains_default.json";
inline constexpr std::string_view TECH_ENUMS_DEFAULT_FILE = "tech_enums_default.json";

// The files the workbook template generator cannot do without, in this order.
inline constexpr std::string_view REQUIRED_CONFIG_FILES[] = {
    SHEET_META_FILE, VALIDATION_RULES_FILE,   REFERENCE_FORMATS_FILE, STYLES_FILE,
    TECH_REF_FILE,   TECH_SCHEMA_LEGEND_FILE, DOMAINS_DEFAULT_FILE,   TECH_ENUMS_DEFAULT_FILE};

inline constexpr std::string_view VALID_TARGETS[] = {"google", "yandex"};

inline constexpr int FORMULA_FROM_ROW = 2;
inline constexpr int TABLES_TO_ROW = 100;
inline constexpr int COLUMNS_TO_ROW = 600;
inline constexpr int TECH_ENUMS_TO_ROW = 50;

// Spreadsheet letter of a 1-based column number: 1 -> "A", 26 -> "Z", 27 -> "AA".
std::string column_letter(int column_number);

// Default content of each file, as written by the creators.
util::Json default_sheet_meta();
util::Json default_validation_rules();
util::Json default_reference_formats();
util::Json default_styles();
util::Json default_cell_formulas();
util::Json default_conditional_formatting();
util::Json default_tech_ref();
util::Json default_tech_schema_legend();
util::Json default_domains();
util::Json default_tech_enums();

// The text a template-configuration file is written with: two-space indentation, non-ASCII
// kept, one trailing line break.
std::string template_config_text(const util::Json& document);

// Creators: each writes its file into `dir` (which must exist) only when it is missing, so user
// edits survive. Throw util::FileError.
void create_sheet_meta(const std::filesystem::path& dir);
void create_validation_rules(const std::filesystem::path& dir);
void create_reference_formats(const std::filesystem::path& dir);
void create_styles(const std::filesystem::path& dir);
// Writes tech_ref.json, tech_schema_legend.json, domains_default.json, tech_enums_default.json.
void create_template_data(const std::filesystem::path& dir);
void create_cell_formulas(const std::filesystem::path& dir);
// Writes the defaults when missing; otherwise keeps the existing rules in order and appends
// every default rule not yet present (same sheet_id, range, type, formula and fill_color), then
// rewrites the file with the member "rules" only. Throws util::JsonParseError when the existing
// file is not valid JSON.
void create_conditional_formatting(const std::filesystem::path& dir);

}  // namespace korvel::storage
