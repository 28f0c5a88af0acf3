/*
 * Builds the default content of the template-configuration JSON files and writes each file only
 * when it is absent. Column letters come from the known sheets' canonical headers, so widths,
 * conditional-formatting ranges and legend references follow the default layout. An unknown sheet
 * or header raises std::logic_error. The shared legend table feeds the styles, the legend sheet
 * data and the conditional-formatting rules, which keeps their codes and fills aligned by
 * position. Conditional formatting is the one file merged rather than skipped when present:
 * existing rules stay and missing defaults are appended.
 */
#include "korvel/storage/template_config.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/util/files.hpp"

namespace korvel::storage {

namespace {

namespace fs = std::filesystem;
using util::Json;
using util::JsonArray;
using util::JsonObject;

// Pairs a legend code with its fill; the entry's position in k_legend also fixes its legend row,
// counting from row 2.
struct LegendColor {
  const char* code;
  const char* fill;
};

// Holds 14 entries. default_styles colours cells A2 to A15 of tech.schemaLegend from them, and
// default_tech_schema_legend lists the codes in the same order. default_conditional_formatting
// makes one rule per entry for each target sheet.
constexpr LegendColor k_legend[] = {
    {"S01", "FFFFB6C1"}, {"S02", "FFFFDAB9"}, {"S03", "FFFFFFE0"}, {"S04", "FFD3FFD3"}, {"S05", "FFE0FFFF"},
    {"S06", "FFE6E6FA"}, {"S07", "FFFFE4E1"}, {"S08", "FFFFF0F5"}, {"S09", "FFFFC0CB"}, {"S10", "FF87CEEB"},
    {"S11", "FFDC143C"}, {"S12", "FF40E0D0"}, {"S13", "FF9370DB"}, {"S14", "FFDDA0DD"},
};

// Canonical headers of a known sheet: the default layout from column A.
std::vector<std::string> default_headers(std::string_view sheet_id) {
  auto headers = get_known_sheet_canonical_headers(sheet_id);
  // The std::logic_error reaches the callers of every default_* builder that derives headers or
  // letters through here.
  if (!headers) throw std::logic_error("unknown sheet " + std::string(sheet_id));
  return *headers;
}

// Letter of `header` in the default layout of `sheet_id`.
std::string letter_of(std::string_view sheet_id, std::string_view header) {
  const auto headers = default_headers(sheet_id);
  // Linear search, so the first matching header wins.
  const auto found = std::find(headers.begin(), headers.end(), header);
  if (found == headers.end()) {
    throw std::logic_error("unknown default header " + std::string(header) + " of " + std::string(sheet_id));
  }
  // Converts the 0-based index to a 1-based column number. Example: a header at index 2 gives
  // column 3, which is letter "C".
  return column_letter(static_cast<int>(found - headers.begin()) + 1);
}

std::string last_letter(std::string_view sheet_id) {
  // Gives the letter of the last default column, for example 14 headers give "N". It is used as
  // the right edge of the conditional-formatting ranges.
  return column_letter(static_cast<int>(default_headers(sheet_id).size()));
}

Json strings(const std::vector<std::string>& items) {
  JsonArray out;
  // Wraps each text as a JSON string and keeps the order.
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

void write_if_missing(const fs::path& path, const Json& document) {
  std::error_code ec;
  // symlink_status does not follow links, so a symlink, even a dangling one, counts as present and
  // is left alone.
  if (fs::exists(fs::symlink_status(path, ec))) return;
  // Writes the pretty-printed text with its trailing line break, through write_file_atomic.
  util::write_file_atomic(path, template_config_text(document));
}

// One sheet's entry of sheet_meta.json.
struct SheetDefaults {
  // Used as both the "id" and the "name" of the entry, and as the key for looking up headers and
  // column classes.
  const char* id;
  const char* freeze_panes;   // nullptr: none
  const char* hidden_column;  // nullptr: none
  // true adds "hidden": true; false leaves the member out.
  bool hidden;
};

// Entry order is the order of the "sheets" array in sheet_meta.json. Each id must be a known
// sheet, or default_sheet_meta throws.
constexpr SheetDefaults k_sheet_defaults[] = {
    {"tables", "C2", "Color", false},
    {"columns", "C2", "Color", false},
    {"domains", "A2", nullptr, false},
    {"ref.tref_code", "A2", nullptr, false},
    {"tech.ref", "A2", nullptr, false},
    {"tech.enums", "A2", nullptr, false},
    {"tech.indexes", "B2", nullptr, false},
    {"tech.checks", "A2", nullptr, false},
    {"tech.schemaLegend", nullptr, nullptr, true},
};

// Builds a list-validation rule: rows 2 to to_row of `column` take their allowed values from rows
// 2 to source_to_row of the source column. Both start rows are fixed at 2, below the header row.
Json list_rule(const char* sheet, const char* column, int to_row, const char* source_sheet,
               const char* source_column, int source_to_row) {
  return JsonObject{
      {"sheet_id", sheet},
      {"column_header", column},
      {"from_row", 2},
      {"to_row", to_row},
      {"source", JsonObject{{"sheet_id", source_sheet},
                            {"column_header", source_column},
                            {"from_row", 2},
                            {"to_row", source_to_row}}},
  };
}

// Placeholders in braces are left unfilled here. ${col_a}{row} keeps the column absolute and the
// row relative. The result is "" unless both cells are non-empty.
constexpr const char* k_qualified_template =
    "=IF(AND(${col_b}{row}<>\"\",${col_a}{row}<>\"\"),${col_a}{row}&\".\"&${col_b}{row},\"\")";
// Looks the key up in a whole-column range of the lookup sheet and yields "" on any lookup error.
constexpr const char* k_lookup_template =
    "=IFERROR(VLOOKUP(${lookup_col}{row}, {lookup_sheet}!${lookup_range_col_start}:"
    "${lookup_range_col_end}, {result_col_index}, 0), \"\")";
// Returns "" for an empty key before any lookup. The key column stays relative, and the lookup
// range is bounded to rows 2 to 5000.
constexpr const char* k_type_hint_template =
    "=IF({lookup_col}{row}=\"\", \"\", IFERROR(VLOOKUP({lookup_col}{row}, "
    "{lookup_sheet}!${lookup_range_col_start}$2:${lookup_range_col_end}$5000, "
    "{result_col_index}, 0), \"\"))";

Json qualified_formula(const char* sheet, const char* column, int to_row, const char* col_a,
                       const char* col_b, const char* description) {
  // col_a and col_b are headers, not letters, and are stored under column_ref_headers.
  return JsonObject{
      {"sheet_id", sheet},
      {"column_header", column},
      {"from_row", FORMULA_FROM_ROW},
      {"to_row", to_row},
      {"formula_template", k_qualified_template},
      {"column_ref_headers", JsonObject{{"col_a", col_a}, {"col_b", col_b}}},
      {"description", description},
  };
}

Json lookup_formula(const char* sheet, const char* column, int to_row, const char* lookup_sheet,
                    const char* key_header, const char* description) {
  // The key header is both the lookup column and the start of the lookup range. The range ends at
  // that sheet's "Color" column, and the result is taken from it.
  return JsonObject{
      {"sheet_id", sheet},
      {"column_header", column},
      {"from_row", FORMULA_FROM_ROW},
      {"to_row", to_row},
      {"formula_template", k_lookup_template},
      {"lookup_sheet", lookup_sheet},
      {"lookup_col_header", key_header},
      {"lookup_range_header_start", key_header},
      {"lookup_range_header_end", "Color"},
      {"lookup_result_header", "Color"},
      {"description", description},
  };
}

// Identity of a conditional-formatting rule: its five defining members (absent ones as null).
std::string rule_identity(const JsonObject& rule) {
  // Example: {"sheet_id":"tables","type":"formula"} serialises as the array
  // ["tables",null,"formula",null,null]. "description" and any other member are ignored, so rules
  // that differ only there count as the same.
  JsonArray key;
  for (const char* member : {"sheet_id", "range", "type", "formula", "fill_color"}) {
    const Json* value = rule.find(member);
    key.push_back(value != nullptr ? *value : Json());
  }
  return util::dump_json(Json(std::move(key)));
}

}  // namespace

std::string column_letter(int column_number) {
  if (column_number < 1) throw std::invalid_argument("column number must be at least 1");
  std::string out;
  // This is bijective base 26: subtracting 1 at each step maps 26 to "Z". Trace for 28: rem 1
  // gives "B", then 27/26 = 1 and rem 0 gives "A", so the result is "AB". 702 gives "ZZ".
  while (column_number > 0) {
    const int rem = (column_number - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    column_number = (column_number - 1) / 26;
  }
  return out;
}

std::string template_config_text(const util::Json& document) {
  return util::dump_json_pretty(document) + "\n";
}

util::Json default_sheet_meta() {
  JsonArray sheets;
  for (const SheetDefaults& sheet : k_sheet_defaults) {
    JsonObject entry{
        {"id", sheet.id},
        {"name", sheet.id},
        {"headers", strings(default_headers(sheet.id))},
        {"header_row", 1},
    };
    // Sheets without default classes get no "column_classes" member at all, rather than an empty
    // object.
    if (auto classes = get_known_sheet_default_column_classes(sheet.id)) {
      JsonObject mapping;
      for (const auto& [header, column_class] : *classes) mapping.set(header, column_class);
      entry.set("column_classes", std::move(mapping));
    }
    if (sheet.freeze_panes != nullptr) entry.set("freeze_panes", sheet.freeze_panes);
    // Each sheet names at most one hidden column, given by its header rather than its letter.
    if (sheet.hidden_column != nullptr) entry.set("hidden_columns", JsonArray{sheet.hidden_column});
    if (sheet.hidden) entry.set("hidden", true);
    sheets.emplace_back(std::move(entry));
  }
  return JsonObject{{"sheets", std::move(sheets)}};
}

// Row bounds are fixed per rule. The domains Color source ends at row 15, the last of the 14
// legend rows that start at row 2.
util::Json default_validation_rules() {
  return JsonObject{
      {"rules", JsonArray{
                    list_rule("tables", "Schema", 100, "tech.ref", "TableSchema", 5000),
                    list_rule("tables", "Domain", 100, "domains", "Domain", 50),
                    list_rule("columns", "QualifiedTable", 300, "tables", "QualifiedTable", 100),
                    list_rule("columns", "Type", 300, "tech.ref", "Type", 5000),
                    list_rule("columns", "Not NULL", 300, "tech.ref", "BoolList", 3),
                    list_rule("columns", "PK", 300, "tech.ref", "BoolList", 3),
                    list_rule("columns", "Unique", 300, "tech.ref", "BoolList", 3),
                    list_rule("columns", "FK", 300, "columns", "QualifiedColumn", 300),
                    list_rule("columns", "CheckRule", 300, "tech.checks", "CheckRule", 300),
                    list_rule("tech.enums", "Schema", 50, "tech.ref", "TableSchema", 5000),
                    list_rule("tech.indexes", "Columns", 300, "columns", "QualifiedColumn", 300),
                    list_rule("tech.indexes", "Unique", 300, "tech.ref", "BoolList", 3),
                    list_rule("domains", "Color", 50, "tech.schemaLegend", "Color", 15),
                }}};
}

util::Json default_reference_formats() {
  // "default_target" names one of the two keys under "targets". Only the first target carries a
  // range_template.
  return JsonObject{
      {"targets",
       JsonObject{
           {"google", JsonObject{{"description", "Google Таблицы"},
                                 {"range_template", "{sheet}!{col}{from_row}:{col}{to_row}"},
                                 {"absolute_ref", true}}},
           {"yandex",
            JsonObject{{"description", "Yandex Таблицы"}, {"absolute_ref", true}, {"use_indirect", true}}},
       }},
      {"default_target", "google"},
  };
}

util::Json default_styles() {
  // Widths are given per header and placed at the header's column.
  struct Width {
    const char* sheet;
    std::vector<std::pair<const char*, int>> widths;
  };
  // Every header listed here must be in the sheet's default layout, or letter_of throws
  // std::logic_error.
  const Width widths[] = {
      {"tables", {{"Table", 38}, {"Domain", 28}, {"Description", 100}, {"QualifiedTable", 45}}},
      {"columns",
       {{"QualifiedTable", 45},
        {"Column", 36},
        {"Type", 40},
        {"TypeHint", 25},
        {"FK", 40},
        {"Description", 70},
        {"QualifiedColumn", 60}}},
      {"domains", {{"Domain", 47}, {"Description", 50}}},
      {"ref.tref_code", {{"code_cd", 36}, {"code_type_cd", 35}, {"code_nm", 35}}},
      {"tech.ref", {{"TableSchema", 45}, {"Type", 35}, {"TypeHint", 40}}},
      {"tech.enums",
       {{"Schema", 26}, {"EnumType", 40}, {"EnumValue", 35}, {"QualifiedEnum", 40}, {"Description", 70}}},
      {"tech.indexes", {{"IndexName", 40}, {"Columns", 50}, {"Unique", 14}, {"Where", 60}}},
      {"tech.checks", {{"CheckRule", 35}, {"ExpressionTemplate", 70}, {"Description", 70}}},
      {"tech.schemaLegend", {{"Color", 40}}},
  };
  JsonObject column_widths;
  for (const Width& sheet : widths) {
    JsonObject letters;
    // Widths are keyed by column letter, for example a header at index 0 is stored under "A".
    for (const auto& [header, width] : sheet.widths) letters.set(letter_of(sheet.sheet, header), width);
    column_widths.set(sheet.sheet, std::move(letters));
  }
  JsonObject legend_cells;
  // Legend fills go down column A from row 2, one cell per legend entry.
  int row = 2;
  for (const LegendColor& color : k_legend) {
    legend_cells.set("A" + std::to_string(row++), color.fill);
  }
  // cell_styles refers to fonts and fills by font_id and fill_id, so those ids must stay in step
  // when entries are added or reordered.
  return JsonObject{
      {"defaultColWidth", 12.63},
      {"column_widths", std::move(column_widths)},
      {"fonts",
       JsonArray{
           JsonObject{{"id", 0}, {"name", "Arial"}, {"sz", 10}, {"bold", false}, {"color", "FF000000"}},
           JsonObject{{"id", 1}, {"name", "Calibri"}, {"sz", 11}, {"bold", true}, {"color", "theme1"}},
           JsonObject{{"id", 2}, {"name", "Arial"}, {"sz", 10}, {"bold", false}, {"color", "theme1"}},
           JsonObject{{"id", 3},
                      {"name", "Calibri"},
                      {"sz", 11},
                      {"bold", false},
                      {"color", "FF000000"},
                      {"wrapText", true}},
       }},
      {"fills",
       JsonArray{
           JsonObject{{"id", 0}, {"patternType", "none"}},
           JsonObject{{"id", 1}, {"patternType", "solid"}, {"fgColor", "FFD3D3D3"}},
           JsonObject{{"id", 2}, {"patternType", "solid"}, {"fgColor", "FFEFEFEF"}},
       }},
      {"cell_styles",
       JsonObject{
           {"header_row", JsonObject{{"font_id", 1}, {"fill_id", 2}}},
           {"data", JsonObject{{"font_id", 2}, {"fill_id", 0}}},
           {"data_wrap", JsonObject{{"font_id", 3}, {"fill_id", 0}}},
       }},
      {"individual_cell_colors", JsonObject{{"tech.schemaLegend", std::move(legend_cells)}}},
  };
}

util::Json default_cell_formulas() {
  // The same template serves both targets. Like the other "columns" formulas, it is bounded by
  // COLUMNS_TO_ROW.
  Json type_hint = JsonObject{
      {"sheet_id", "columns"},
      {"column_header", "TypeHint"},
      {"from_row", FORMULA_FROM_ROW},
      {"to_row", COLUMNS_TO_ROW},
      {"formula_template_google", k_type_hint_template},
      {"formula_template_yandex", k_type_hint_template},
      {"lookup_sheet", "tech.ref"},
      {"lookup_col_header", "Type"},
      {"lookup_range_header_start", "Type"},
      {"lookup_range_header_end", "TypeHint"},
      {"lookup_result_header", "TypeHint"},
      {"description", "TypeHint = VLOOKUP(Type -> TypeHint) via tech.ref"},
  };
  return JsonObject{
      {"formulas",
       JsonArray{
           qualified_formula("tables", "QualifiedTable", TABLES_TO_ROW, "Schema", "Table",
                             "QualifiedTable = Schema & \".\" & Table (with empty check)"),
           lookup_formula("tables", "Color", TABLES_TO_ROW, "domains", "Domain",
                          "Color = VLOOKUP from domains sheet"),
           std::move(type_hint),
           qualified_formula("columns", "QualifiedColumn", COLUMNS_TO_ROW, "QualifiedTable", "Column",
                             "QualifiedColumn = QualifiedTable & \".\" & Column (with empty check)"),
           lookup_formula("columns", "Color", COLUMNS_TO_ROW, "tables", "QualifiedTable",
                          "Color = VLOOKUP from tables sheet by QualifiedTable"),
           qualified_formula("tech.enums", "QualifiedEnum", TECH_ENUMS_TO_ROW, "Schema", "EnumType",
                             "QualifiedEnum = Schema & \".\" & EnumType (with empty check)"),
       }}};
}

util::Json default_conditional_formatting() {
  struct Target {
    const char* sheet;
    int to_row;
  };
  // 3 targets times 14 legend entries give 42 rules, grouped by sheet in this order.
  const Target targets[] = {{"domains", 50}, {"tables", 100}, {"columns", 300}};
  JsonArray rules;
  for (const Target& target : targets) {
    // Example: a sheet with 14 default headers and to_row 50 gives "A2:N50".
    const std::string range = "A2:" + last_letter(target.sheet) + std::to_string(target.to_row);
    const std::string color_letter = letter_of(target.sheet, "Color");
    for (const LegendColor& color : k_legend) {
      rules.emplace_back(JsonObject{
          {"sheet_id", target.sheet},
          {"range", range},
          {"type", "formula"},
          {"formula", "$" + color_letter + "2=\"" + color.code + "\""},
          {"fill_color", color.fill},
          {"description", std::string("Format rows where Color column equals ") + color.code},
      });
    }
  }
  return JsonObject{{"rules", std::move(rules)}};
}

util::Json default_tech_ref() {
  // "" marks a type without a hint.
  static const std::pair<const char*, const char*> types[] = {
      {"VARCHAR(50)", "_nm"},
      {"VARCHAR(20)", "_cd"},
      {"VARCHAR(30)", "_nm"},
      {"VARCHAR(70)", ""},
      {"VARCHAR(100)", ""},
      {"VARCHAR(250)", ""},
      {"VARCHAR(255)", "_desc, _txt"},
      {"INTEGER", ""},
      {"BIGINT", "_rk, _id"},
      {"SMALLINT", ""},
      {"DECIMAL(7,5)", ""},
      {"DECIMAL(8,2)", ""},
      {"DECIMAL(8,5)", ""},
      {"DECIMAL(15,5)", ""},
      {"NUMERIC(38,6)", ""},
      {"DATE", "_dt"},
      {"TIMESTAMP", "_ts"},
      {"BOOLEAN", "_flg"},
      {"uuid", ""},
      {"ENUM", ""},
  };
  JsonArray type_list;
  JsonArray hint_list;
  // These are parallel arrays: the hint at index i belongs to the type at index i, and the Type to
  // TypeHint lookup relies on that pairing.
  for (const auto& [type, hint] : types) {
    type_list.emplace_back(type);
    hint_list.emplace_back(hint);
  }
  // TableSchema starts empty. BoolList holds the single mark offered by the Not NULL, PK and
  // Unique validation lists.
  return JsonObject{
      {"TableSchema", JsonArray{}},
      {"BoolList", JsonArray{"✓"}},
      {"Type", std::move(type_list)},
      {"TypeHint", std::move(hint_list)},
  };
}

util::Json default_tech_schema_legend() {
  JsonArray codes;
  for (const LegendColor& color : k_legend) codes.emplace_back(color.code);
  return JsonObject{{"Color", std::move(codes)}};
}

util::Json default_domains() {
  // Holds one row of empty values rather than an empty array.
  return JsonArray{JsonObject{{"Domain", ""}, {"Description", ""}, {"Color", ""}}};
}

util::Json default_tech_enums() { return JsonArray{}; }

void create_sheet_meta(const fs::path& dir) { write_if_missing(dir / SHEET_META_FILE, default_sheet_meta()); }

void create_validation_rules(const fs::path& dir) {
  write_if_missing(dir / VALIDATION_RULES_FILE, default_validation_rules());
}

void create_reference_formats(const fs::path& dir) {
  write_if_missing(dir / REFERENCE_FORMATS_FILE, default_reference_formats());
}

void create_styles(const fs::path& dir) { write_if_missing(dir / STYLES_FILE, default_styles()); }

void create_template_data(const fs::path& dir) {
  // Each of the four files is checked separately, so an existing one is kept while the missing
  // ones are still written.
  write_if_missing(dir / TECH_REF_FILE, default_tech_ref());
  write_if_missing(dir / TECH_SCHEMA_LEGEND_FILE, default_tech_schema_legend());
  write_if_missing(dir / DOMAINS_DEFAULT_FILE, default_domains());
  write_if_missing(dir / TECH_ENUMS_DEFAULT_FILE, default_tech_enums());
}

void create_cell_formulas(const fs::path& dir) {
  write_if_missing(dir / CELL_FORMULAS_FILE, default_cell_formulas());
}

void create_conditional_formatting(const fs::path& dir) {
  const fs::path path = dir / CONDITIONAL_FORMATTING_FILE;
  std::error_code ec;
  // A missing file gets the defaults as they are. Symlinks count as present, as in
  // write_if_missing.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    util::write_file_atomic(path, template_config_text(default_conditional_formatting()));
    return;
  }
  // A read failure or invalid JSON throws before anything is written.
  const Json existing = util::parse_json(util::read_file(path));
  JsonArray rules;
  // A missing or non-array "rules" member starts an empty list, so every default rule is appended.
  if (const Json* found = existing.get("rules"); found != nullptr && found->is_array()) {
    rules = found->as_array();
  }
  std::set<std::string> identities;
  for (const Json& rule : rules) {
    // Non-object entries stay in place but contribute no identity. Existing duplicates are kept as
    // well.
    if (rule.is_object()) identities.insert(rule_identity(rule.as_object()));
  }
  const Json defaults = default_conditional_formatting();
  for (const Json& rule : defaults.as_object().at("rules").as_array()) {
    // insert's second is false for an identity already seen, so defaults already in the file, or
    // repeated among the defaults, are not added again.
    if (identities.insert(rule_identity(rule.as_object())).second) rules.push_back(rule);
  }
  // Only "rules" is written back, so any other top-level member of the existing file is dropped.
  // The file is rewritten even when nothing was appended.
  util::write_file_atomic(path, template_config_text(JsonObject{{"rules", std::move(rules)}}));
}

}  // namespace korvel::storage
