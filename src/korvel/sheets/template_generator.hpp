#pragma once

// The workbook template: built from the template-configuration JSON files into the in-memory
// workbook (sheets, headers, panes, pre-filled rows, styles, drop-down lists, formula columns,
// conditional row colouring), plus the shared helpers the filler and the reader use.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/util/json.hpp"
#include "korvel/xlsx/workbook.hpp"

namespace korvel::sheets {

namespace fs = std::filesystem;

// A template-configuration file is missing or unreadable.
class TemplateConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A configuration entry lacks a member the generator cannot do without; names the member.
class TemplateMemberError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view GRID_BORDER_COLOR = "FFD9D9D9";
inline constexpr std::string_view REQUIRED_HEADER_FONT_COLOR = "FFC00000";
inline constexpr std::string_view SHEET_NAME_SPECIAL_CHARS = " .-_";
inline constexpr double k_default_column_width = 12.63;

// Sheet id -> worksheet of the workbook being built.
using SheetMap = std::map<std::string, xlsx::Worksheet*, std::less<>>;

// ---- small utilities ----------------------------------------------------------------------

// The parsed file. Throws TemplateConfigError "Missing config file: {path}" or
// "Invalid JSON in {path}: {detail}".
util::Json load_json(const fs::path& path);
// Colour names, "#RRGGBB", "RRGGBB" and "AARRGGBB" to eight upper-case hex digits;
// anything else gives "FF000000".
std::string normalize_color(const util::Json& color_value);
std::string normalize_color(std::string_view color_value);
// Wraps the name in single quotes when it holds a space, ".", "-" or "_".
std::string quote_sheet_name_if_needed(std::string_view sheet_name);
// The target's settings, else the "default_target" entry (default "google"), else empty.
util::JsonObject get_target_config(const util::Json& reference_formats, std::string_view target);
// Sheet id -> worksheet name.
std::map<std::string, std::string, std::less<>> get_sheet_name_map(const util::Json& sheet_meta);
int get_sheet_header_row(const util::Json& sheet_meta, std::string_view sheet_id);
int column_letter_to_index(std::string_view letter);
std::string column_index_to_letter(int index);
// Thin sides in `color` all around.
xlsx::Border grid_border(std::string_view color = GRID_BORDER_COLOR);
// Gives `cell` the grid border unless it has a border side with a style.
void ensure_grid_border(xlsx::Workbook& workbook, xlsx::Cell& cell,
                        std::string_view color = GRID_BORDER_COLOR);

// The sheet entry of `sheet_meta` whose "name" (or, failing that, "id") is `name`.
const util::JsonObject* find_sheet_entry_by_name(const util::Json& sheet_meta, std::string_view name);
const util::JsonObject* find_sheet_entry_by_id(const util::Json& sheet_meta, std::string_view sheet_id);
// Texts of an entry's "headers".
std::vector<std::string> entry_headers(const util::JsonObject& entry);
// Headers whose effective column class is "required".
std::set<std::string> required_headers_of(const util::JsonObject& entry);

// Text of a cell value as the locator and the filler compare it ("" when empty).
std::string cell_text(const xlsx::CellValue& value);
xlsx::CellValue json_to_cell_value(const util::Json& value);

// ---- styles -------------------------------------------------------------------------------

// Fonts and fills of "styles.json" as the generator uses them.
struct TemplateStyleSet {
  xlsx::Font header_font;
  xlsx::Fill header_fill;
  xlsx::Font data_font;
  xlsx::Fill data_fill;
};
xlsx::Font font_from_config(const util::JsonObject& font);
xlsx::Fill fill_from_config(const util::JsonObject& fill);
TemplateStyleSet build_template_style_set(const util::Json& styles);
bool fill_is_set(const xlsx::Fill& fill);

// Rewrites cell styles through one edit, remembering the result per original style so that a
// large sheet does not intern the same style over and over.
class StyleEditor {
 public:
  template <typename Edit>
  StyleEditor(xlsx::Workbook& workbook, Edit edit) : m_workbook(workbook), m_edit(std::move(edit)) {}
  void apply(xlsx::Cell& cell);

 private:
  xlsx::Workbook& m_workbook;
  std::function<void(xlsx::CellStyle&)> m_edit;
  std::unordered_map<std::uint32_t, std::uint32_t> m_done;
};

// ---- header locator -----------------------------------------------------------------------

class SheetSemanticLocator {
 public:
  // Letter of the column where `header` (trimmed) first stands; nullopt when unknown.
  std::optional<std::string> column_letter(std::string_view sheet_id, std::string_view header) const;
  std::optional<int> column_index(std::string_view sheet_id, std::string_view header) const;
  int header_row(std::string_view sheet_id) const;

  // (header, column) pairs per sheet id.
  std::map<std::string, std::vector<std::pair<std::string, int>>, std::less<>> headers_by_sheet;
  std::map<std::string, int, std::less<>> header_rows_by_sheet;
};

// Configured headers per sheet, replaced by the live header row of a mapped worksheet when
// that row holds at least one header.
SheetSemanticLocator build_sheet_semantic_locator(const util::Json& sheet_meta,
                                                  const SheetMap* sheet_map = nullptr);

// ---- validation and formulas --------------------------------------------------------------

std::string build_range_reference(std::string_view sheet_name, std::string_view col, int from_row, int to_row,
                                  const util::JsonObject& target_config);

// The formula for one row, or nullopt when a header it names cannot be found.
std::optional<std::string> build_cell_formula(
    std::string_view formula_template, const util::JsonObject& formula_config, int row_num,
    const SheetSemanticLocator& locator,
    const std::map<std::string, std::string, std::less<>>& sheet_name_map,
    const util::JsonObject& target_config);

// A copy with the semantic defaults filled in and "column" given as a letter.
util::Json normalize_cell_formulas(const util::Json& cell_formulas, const util::Json& sheet_meta);
// Adds the members of the default formula matching ("sheet_id", "description") where missing.
void add_formula_semantic_defaults(util::JsonObject& definition);
// Sheet id -> headers of its formula columns.
std::map<std::string, std::set<std::string>, std::less<>> collect_formula_target_headers(
    const util::Json& cell_formulas);

void apply_styles(xlsx::Workbook& wb, const SheetMap& sheet_map, const util::Json& styles,
                  const util::Json& sheet_meta);
void apply_data_validation(xlsx::Workbook& wb, const SheetMap& sheet_map, const util::Json& validation_rules,
                           const util::Json& reference_formats, std::string_view target,
                           const util::Json& sheet_meta);
void apply_cell_formulas(xlsx::Workbook& wb, const SheetMap& sheet_map, const util::Json& cell_formulas,
                         const util::Json& sheet_meta, const util::Json& reference_formats,
                         std::string_view target);
void apply_conditional_formatting(xlsx::Workbook& wb, const SheetMap& sheet_map,
                                  const util::Json& conditional_formatting, const util::Json& sheet_meta);

// Pre-filled rows of the technical sheets, from the row after `header_row`.
void write_tech_ref_data(xlsx::Worksheet& ws, const util::Json& data, int header_row);
void write_schema_legend_data(xlsx::Worksheet& ws, const util::Json& data, int header_row);
void write_domains_data(xlsx::Worksheet& ws, const util::Json& data, int header_row);
void write_tech_enums_data(xlsx::Worksheet& ws, const util::Json& data, int header_row);

// ---- the template -------------------------------------------------------------------------

// The template workbook in memory. Throws TemplateConfigError ("Missing required config
// files: ...", load failures) and TemplateMemberError.
xlsx::Workbook build_template(const fs::path& template_config_dir, std::string_view target = "google");

// build_template, saved to `output_path` (replacing it). Nothing is saved on failure.
void generate_template(const fs::path& template_config_dir, const fs::path& output_path,
                       std::string_view target = "google");

}  // namespace korvel::sheets
