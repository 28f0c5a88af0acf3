/*
 * Builds a styled spreadsheet template from a directory of JSON config files. build_template loads
 * every file, creates one worksheet per entry of sheet_meta's "sheets" list, writes its headers
 * and any pre-filled reference rows, and then runs apply_styles, apply_data_validation,
 * apply_cell_formulas and apply_conditional_formatting in that order on the shared SheetMap, which
 * maps sheet ids to worksheets. Rules may name a column by header text instead of by letter;
 * SheetSemanticLocator resolves the text, preferring the worksheet's actual header row over the
 * configured header list. Formulas and validation sources come in per-target variants, looked up
 * by the target name first, then "default", then "google". A missing member throws
 * TemplateMemberError; a missing or unreadable file throws TemplateConfigError.
 */
#include "korvel/sheets/template_generator.hpp"

#include <algorithm>
#include <cmath>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/writer.hpp"

namespace korvel::sheets {

using util::Json;
using util::JsonArray;
using util::JsonObject;

namespace {

// Shared empty object, so object_or_empty can return a reference for a missing or non-object
// member without allocating.
const JsonObject k_empty_object;

// The returned reference lives as long as either `value` or the static empty object.
const JsonObject& object_or_empty(const Json* value) {
  return value && value->is_object() ? value->as_object() : k_empty_object;
}

// Only string-typed members count: "id": 3 yields nullopt here, whereas json_text would give "3".
std::optional<std::string> string_member(const JsonObject& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// Python-style truthiness: a missing member, null, false, 0, 0.0, "", [] and {} are all false. So
// "use_indirect": 0 behaves like an absent member.
bool truthy(const Json* v) {
  if (!v) return false;
  switch (v->type()) {
    case Json::Type::null:
      return false;
    case Json::Type::boolean:
      return v->as_bool();
    case Json::Type::integer:
      return v->as_int() != 0;
    case Json::Type::number:
      return v->as_float() != 0;
    case Json::Type::string:
      return !v->as_string().empty();
    case Json::Type::array:
      return !v->as_array().empty();
    case Json::Type::object:
      return !v->as_object().empty();
  }
  return false;
}

// A text of a member that may be given as text or number ("column": 3 or "C").
std::string json_text(const Json& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_int()) return std::to_string(v.as_int());
  // Bools are spelled "True"/"False", as the header text in cells is. Null, arrays and objects
  // give an empty string.
  if (v.is_float()) return util::python_float_repr(v.as_float());
  if (v.is_bool()) return v.as_bool() ? "True" : "False";
  return {};
}

// Checks only that the member is present; any type passes, null included.
const Json& required_member(const JsonObject& obj, std::string_view key, std::string_view what) {
  const Json* v = obj.find(key);
  if (!v) throw TemplateMemberError("Missing member '" + std::string(key) + "' in " + std::string(what));
  return *v;
}

// Accepts an integer, a float truncated toward zero (2.9 gives 2) or a string holding an integer
// after stripping (" 5 " gives 5). Anything else throws an error that shows the member dumped as
// JSON.
int required_int(const JsonObject& obj, std::string_view key, std::string_view what) {
  const Json& v = required_member(obj, key, what);
  if (v.is_int()) return static_cast<int>(v.as_int());
  if (v.is_float()) return static_cast<int>(v.as_float());
  if (v.is_string()) {
    try {
      // std::stoi parses a leading integer and ignores trailing text, so "12x" gives 12. A string
      // with no leading digits throws here and falls through to the error below.
      return std::stoi(util::py_strip(v.as_string()));
    } catch (const std::exception&) {
    }
  }
  throw TemplateMemberError("Invalid member '" + std::string(key) + "' in " + std::string(what) + ": " +
                            util::dump_json(v));
}

// Unlike required_int, strings are not parsed: "header_row": "2" counts as absent, so callers fall
// back to 1.
std::optional<int> optional_int(const JsonObject& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (!v) return std::nullopt;
  if (v->is_int()) return static_cast<int>(v->as_int());
  if (v->is_float()) return static_cast<int>(v->as_float());
  return std::nullopt;
}

// A missing or non-array member yields a static empty array, so a loop over it simply does
// nothing.
const JsonArray& list_member(const Json& root, std::string_view key) {
  static const JsonArray k_empty;
  const Json* v = root.get(key);
  return v && v->is_array() ? v->as_array() : k_empty;
}

// Arrays and objects end up as their JSON text (see json_to_cell_value).
void set_text(xlsx::Worksheet& ws, int row, int column, const Json& value) {
  ws.at(row, column).value = json_to_cell_value(value);
}

}  // namespace

// ---- small utilities ----------------------------------------------------------------------

Json load_json(const fs::path& path) {
  // Existence is checked first so that a missing file gets its own message. A read failure and a
  // parse failure are both reported as "Invalid JSON".
  if (!fs::exists(path)) throw TemplateConfigError("Missing config file: " + path.string());
  std::string text;
  try {
    text = util::read_file(path);
  } catch (const std::exception& e) {
    throw TemplateConfigError("Invalid JSON in " + path.string() + ": " + e.what());
  }
  try {
    return util::parse_json(text);
  } catch (const util::JsonParseError& e) {
    throw TemplateConfigError("Invalid JSON in " + path.string() + ": " + e.what());
  }
}

// A few colour names are matched case-insensitively. Otherwise one leading '#' is dropped; 8
// characters are taken as ARGB and uppercased, and 6 get an opaque "FF" prefix. For example
// "#1a2b3c" gives "FF1A2B3C", while "abc" falls back to black "FF000000". Length is counted in
// UTF-8 code points, and the digits are not checked to be hex.
std::string normalize_color(std::string_view color_value) {
  std::string lower = util::py_lower(color_value);
  if (lower == "lightgray" || lower == "lightgrey") return "FFD3D3D3";
  if (lower == "gray" || lower == "grey") return "FF808080";
  if (lower == "white") return "FFFFFFFF";
  if (lower == "black") return "FF000000";
  std::string_view s = color_value;
  if (!s.empty() && s.front() == '#') s.remove_prefix(1);
  std::size_t length = util::utf8_length(s);
  if (length == 8) return util::py_upper(s);
  if (length == 6) return "FF" + util::py_upper(s);
  return "FF000000";
}

// A non-string colour goes through json_text first: 123456 becomes "123456" and then "FF123456",
// while null becomes "" and then black.
std::string normalize_color(const Json& color_value) {
  if (color_value.is_string()) return normalize_color(std::string_view(color_value.as_string()));
  return normalize_color(std::string_view(json_text(color_value)));
}

// Wraps the name in single quotes when it contains any of SHEET_NAME_SPECIAL_CHARS, as a
// cross-sheet reference needs.
std::string quote_sheet_name_if_needed(std::string_view sheet_name) {
  if (sheet_name.find_first_of(SHEET_NAME_SPECIAL_CHARS) != std::string_view::npos) {
    return "'" + std::string(sheet_name) + "'";
  }
  return std::string(sheet_name);
}

// Tries targets[target], then targets[default_target] (or targets["google"] when default_target is
// not a string), then an empty object. The result is a copy, so callers may set members on it.
JsonObject get_target_config(const Json& reference_formats, std::string_view target) {
  const JsonObject& targets = object_or_empty(reference_formats.get("targets"));
  if (const Json* t = targets.find(target); t && t->is_object()) return t->as_object();
  std::string fallback = "google";
  if (const Json* d = reference_formats.get("default_target"); d && d->is_string()) fallback = d->as_string();
  if (const Json* t = targets.find(fallback); t && t->is_object()) return t->as_object();
  return {};
}

// Entries lacking a string id or name are skipped. emplace keeps the first name for an id that
// repeats.
std::map<std::string, std::string, std::less<>> get_sheet_name_map(const Json& sheet_meta) {
  std::map<std::string, std::string, std::less<>> out;
  for (const Json& entry : list_member(sheet_meta, "sheets")) {
    if (!entry.is_object()) continue;
    auto id = string_member(entry.as_object(), "id");
    auto name = string_member(entry.as_object(), "name");
    if (id && name) out.emplace(*id, *name);
  }
  return out;
}

// Defaults to row 1 when the sheet is not listed or header_row is not a number.
int get_sheet_header_row(const Json& sheet_meta, std::string_view sheet_id) {
  const JsonObject* entry = find_sheet_entry_by_id(sheet_meta, sheet_id);
  if (!entry) return 1;
  return optional_int(*entry, "header_row").value_or(1);
}

int column_letter_to_index(std::string_view letter) { return xlsx::column_index(letter); }
std::string column_index_to_letter(int index) { return xlsx::column_letter(index); }

// All four sides are set thin in the given colour. ensure_grid_border and the style steps add this
// only to cells that have no border yet.
xlsx::Border grid_border(std::string_view color) {
  xlsx::Border b;
  for (xlsx::BorderSide* side : {&b.left, &b.right, &b.top, &b.bottom}) {
    side->style = "thin";
    side->color = xlsx::Color::from_rgb(std::string(color));
  }
  return b;
}

// An existing border on any side is left untouched. Otherwise the current style is copied, given
// the grid and interned, so cells with equal styles share one style index.
void ensure_grid_border(xlsx::Workbook& workbook, xlsx::Cell& cell, std::string_view color) {
  const xlsx::CellStyle& current = workbook.cell_style(cell);
  if (current.border.has_any_side()) return;
  xlsx::CellStyle style = current;
  style.border = grid_border(color);
  cell.style = workbook.intern_style(style);
}

// Apply_styles looks sheets up by worksheet name. An entry with no string name is matched by its
// id instead. The match is exact (no stripping), and the first match wins.
const JsonObject* find_sheet_entry_by_name(const Json& sheet_meta, std::string_view name) {
  for (const Json& entry : list_member(sheet_meta, "sheets")) {
    if (!entry.is_object()) continue;
    const JsonObject& obj = entry.as_object();
    auto entry_name = string_member(obj, "name");
    if (!entry_name) entry_name = string_member(obj, "id");
    if (entry_name && *entry_name == name) return &obj;
  }
  return nullptr;
}

// The configured id is stripped before comparing, but `sheet_id` is not.
const JsonObject* find_sheet_entry_by_id(const Json& sheet_meta, std::string_view sheet_id) {
  for (const Json& entry : list_member(sheet_meta, "sheets")) {
    if (!entry.is_object()) continue;
    auto id = string_member(entry.as_object(), "id");
    if (id && util::py_strip(*id) == sheet_id) return &entry.as_object();
  }
  return nullptr;
}

// Non-string headers are dropped, so later headers move left: ["A", 5, "B"] gives ["A", "B"], and
// build_template writes B in column 2.
std::vector<std::string> entry_headers(const JsonObject& entry) {
  std::vector<std::string> out;
  const Json* headers = entry.find("headers");
  if (!headers || !headers->is_array()) return out;
  for (const Json& h : headers->as_array()) {
    if (h.is_string()) out.push_back(h.as_string());
  }
  return out;
}

// A header counts as required when storage classifies its column as COLUMN_CLASS_REQUIRED; these
// headers are drawn in the red font.
std::set<std::string> required_headers_of(const JsonObject& entry) {
  std::set<std::string> out;
  for (const auto& [header, column_class] : storage::get_known_sheet_column_classes(entry)) {
    if (column_class == storage::COLUMN_CLASS_REQUIRED) out.insert(header);
  }
  return out;
}

// Renders a cell value as text for header matching. Dates become "YYYY-MM-DD HH:MM:SS", floats use
// the Python-style repr, and error cells give their code.
std::string cell_text(const xlsx::CellValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return util::python_float_repr(d); }
    std::string operator()(bool b) const { return b ? "True" : "False"; }
    std::string operator()(const xlsx::DateTime& d) const {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour,
                    d.minute, d.second);
      return buf;
    }
    std::string operator()(const xlsx::CellError& e) const { return e.code; }
  };
  return std::visit(Visitor{}, value);
}

// Arrays and objects have no cell type, so they are stored as their JSON text.
xlsx::CellValue json_to_cell_value(const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      return std::monostate{};
    case Json::Type::boolean:
      return value.as_bool();
    case Json::Type::integer:
      return value.as_int();
    case Json::Type::number:
      return value.as_float();
    case Json::Type::string:
      return value.as_string();
    default:
      return util::dump_json(value);
  }
}

// ---- styles -------------------------------------------------------------------------------

xlsx::Font font_from_config(const JsonObject& font) {
  // Defaults are Arial, size 10, not bold, black. "sz" must be a JSON number. A colour "themeN"
  // selects theme colour N; any other colour is normalized as RGB.
  xlsx::Font f;
  f.name = string_member(font, "name").value_or("Arial");
  const Json* sz = font.find("sz");
  f.size = sz && sz->is_number() ? sz->as_double() : 10.0;
  f.bold = truthy(font.find("bold"));
  std::string color = "FF000000";
  if (const Json* c = font.find("color"); c && !c->is_null()) color = json_text(*c);
  // "theme3" selects theme 3. "theme" or "themeX" makes stoi throw, so the theme falls back to 0.
  if (util::starts_with(color, "theme")) {
    int theme = 0;
    try {
      theme = std::stoi(color.substr(5));
    } catch (const std::exception&) {
    }
    f.color = xlsx::Color::from_theme(theme);
  } else {
    f.color = xlsx::Color::from_rgb(normalize_color(std::string_view(color)));
  }
  return f;
}

// A missing or "none" patternType returns a Fill with no pattern, which fill_is_set treats as
// unset. The default colour "00000000" has 8 characters, so it is kept as a fully transparent
// ARGB. The foreground and background colours are set to the same value.
xlsx::Fill fill_from_config(const JsonObject& fill) {
  xlsx::Fill f;
  std::string pattern = string_member(fill, "patternType").value_or("none");
  if (pattern == "none") return f;
  std::string color = "00000000";
  if (const Json* c = fill.find("fgColor"); c && !c->is_null()) color = json_text(*c);
  f.pattern_type = pattern;
  f.fg_color = f.bg_color = xlsx::Color::from_rgb(normalize_color(std::string_view(color)));
  return f;
}

// Decides whether a role's cells also get grid borders in apply_styles.
bool fill_is_set(const xlsx::Fill& fill) { return fill.pattern_type && *fill.pattern_type != "none"; }

namespace {

// Entries of a list by their "id"; a missing id falls back to id 0, then to nothing.
const JsonObject* find_by_id(const JsonArray& items, std::int64_t id) {
  for (const Json& item : items) {
    if (!item.is_object()) continue;
    // Only integer ids match, so "id": "1" never matches id 1. The first matching entry wins.
    const Json* v = item.as_object().find("id");
    if (v && v->is_int() && v->as_int() == id) return &item.as_object();
  }
  return nullptr;
}

// Reads cell_styles[style_name][member] as an integer id, or returns `fallback` when the style is
// missing, not an object, or its member is not an integer.
std::int64_t style_id(const JsonObject& cell_styles, std::string_view style_name, std::string_view member,
                      std::int64_t fallback) {
  const Json* style = cell_styles.find(style_name);
  if (!style || !style->is_object()) return fallback;
  const Json* v = style->as_object().find(member);
  return v && v->is_int() ? v->as_int() : fallback;
}

xlsx::Font pick_font(const JsonArray& fonts, std::int64_t id) {
  if (const JsonObject* f = find_by_id(fonts, id)) return font_from_config(*f);
  if (const JsonObject* f = find_by_id(fonts, 0)) return font_from_config(*f);
  return xlsx::Font{};
}

xlsx::Fill pick_fill(const JsonArray& fills, std::int64_t id) {
  if (const JsonObject* f = find_by_id(fills, id)) return fill_from_config(*f);
  if (const JsonObject* f = find_by_id(fills, 0)) return fill_from_config(*f);
  return xlsx::Fill{};
}

}  // namespace

// Without cell_styles, the roles default to header font 1 and fill 2, and data font 2 and fill 0.
TemplateStyleSet build_template_style_set(const Json& styles) {
  const JsonArray& fonts = list_member(styles, "fonts");
  const JsonArray& fills = list_member(styles, "fills");
  const JsonObject& cell_styles = object_or_empty(styles.get("cell_styles"));
  TemplateStyleSet set;
  set.header_font = pick_font(fonts, style_id(cell_styles, "header_row", "font_id", 1));
  set.header_fill = pick_fill(fills, style_id(cell_styles, "header_row", "fill_id", 2));
  set.data_font = pick_font(fonts, style_id(cell_styles, "data", "font_id", 2));
  set.data_fill = pick_fill(fills, style_id(cell_styles, "data", "fill_id", 0));
  return set;
}

// Memoizes by the cell's original style index, so each distinct input style is edited and interned
// once, and later cells with that style reuse the result. This is sound only because m_edit
// depends on nothing but the style itself. Each StyleEditor has its own cache, which keeps the
// plain and red header edits apart.
void StyleEditor::apply(xlsx::Cell& cell) {
  auto it = m_done.find(cell.style);
  if (it != m_done.end()) {
    cell.style = it->second;
    return;
  }
  xlsx::CellStyle style = m_workbook.style(cell.style);
  m_edit(style);
  std::uint32_t result = m_workbook.intern_style(style);
  m_done.emplace(cell.style, result);
  cell.style = result;
}

void apply_styles(xlsx::Workbook& wb, const SheetMap& sheet_map, const Json& styles, const Json& sheet_meta) {
  double default_width = k_default_column_width;
  // A numeric "defaultColWidth" overrides k_default_column_width on every sheet. Otherwise the
  // constant applies.
  if (const Json* w = styles.get("defaultColWidth"); w && w->is_number()) default_width = w->as_double();
  for (auto& ws : wb.sheets()) ws->default_column_width = default_width;

  // "column_widths" is keyed by sheet id and then by column letter. Unknown sheet ids, non-object
  // maps, letters that do not give an index above 0 and non-numeric widths are all skipped.
  const JsonObject& widths = object_or_empty(styles.get("column_widths"));
  for (const auto& [sheet_id, letters] : widths) {
    auto it = sheet_map.find(sheet_id);
    if (it == sheet_map.end() || !letters.is_object()) continue;
    for (const auto& [letter, width] : letters.as_object()) {
      int column = xlsx::column_index(letter);
      if (column > 0 && width.is_number()) it->second->column(column).width = width.as_double();
    }
  }

  TemplateStyleSet set = build_template_style_set(styles);
  xlsx::Alignment centred;
  centred.horizontal = "center";
  centred.vertical = "center";
  // Each role gets grid borders only when its fill has a real pattern. An unfilled role gets none.
  const bool header_bordered = fill_is_set(set.header_fill);
  const bool data_bordered = fill_is_set(set.data_fill);

  for (auto& ws_ptr : wb.sheets()) {
    xlsx::Worksheet& ws = *ws_ptr;
    // Sheets are matched to entries by worksheet name here. A sheet with no entry uses header row
    // 1 and has no required headers.
    const JsonObject* entry = find_sheet_entry_by_name(sheet_meta, ws.name());
    int header_row = entry ? optional_int(*entry, "header_row").value_or(1) : 1;
    std::set<std::string> required = entry ? required_headers_of(*entry) : std::set<std::string>{};
    // Extents are read once, before styling, so only cells inside the sheet's current used range
    // are styled. Cells that the later formula and validation steps create beyond it keep their
    // own style.
    int max_column = ws.max_column();
    int max_row = ws.max_row();

    // The outer lambda fixes `red` by value. Everything else is captured by reference to locals
    // that outlive both editors.
    auto header_edit = [&](bool red) {
      return [&, red](xlsx::CellStyle& s) {
        s.fill = set.header_fill;
        s.alignment.horizontal = centred.horizontal;
        s.alignment.vertical = centred.vertical;
        s.font = set.header_font;
        if (red) s.font.color = xlsx::Color::from_rgb(std::string(REQUIRED_HEADER_FONT_COLOR));
        if (header_bordered && !s.border.has_any_side()) s.border = grid_border();
      };
    };
    StyleEditor header(wb, header_edit(false));
    StyleEditor header_required(wb, header_edit(true));
    // Header cells are matched against the required set by exact, unstripped text; non-text header
    // cells get the plain header style.
    for (int column = 1; column <= max_column; ++column) {
      xlsx::Cell& cell = ws.at(header_row, column);
      const auto* text = std::get_if<std::string>(&cell.value);
      if (text && required.count(*text))
        header_required.apply(cell);
      else
        header.apply(cell);
    }

    StyleEditor data(wb, [&](xlsx::CellStyle& s) {
      s.font = set.data_font;
      s.fill = set.data_fill;
      if (data_bordered && !s.border.has_any_side()) s.border = grid_border();
    });
    // Data styling covers every column up to max_column for each row below the header, empty cells
    // included. Rows above the header row are not touched.
    for (int row = header_row + 1; row <= max_row; ++row) {
      for (int column = 1; column <= max_column; ++column) data.apply(ws.at(row, column));
    }
  }

  // Applied last, so these per-cell colours override the header and data fills. Refs that do not
  // parse are skipped; rc holds (row, column). A grid border is added only when the cell has none
  // yet.
  const JsonObject& individual = object_or_empty(styles.get("individual_cell_colors"));
  for (const auto& [sheet_id, cells] : individual) {
    auto it = sheet_map.find(sheet_id);
    if (it == sheet_map.end() || !cells.is_object()) continue;
    for (const auto& [ref, color] : cells.as_object()) {
      auto rc = xlsx::parse_cell_ref(ref);
      if (!rc) continue;
      xlsx::Cell& cell = it->second->at(rc->first, rc->second);
      xlsx::CellStyle s = wb.cell_style(cell);
      s.fill.pattern_type = "solid";
      s.fill.fg_color = s.fill.bg_color = xlsx::Color::from_rgb(normalize_color(color));
      if (!s.border.has_any_side()) s.border = grid_border();
      cell.style = wb.intern_style(s);
    }
  }
}

// ---- header locator -----------------------------------------------------------------------

std::optional<std::string> SheetSemanticLocator::column_letter(std::string_view sheet_id,
                                                               std::string_view header) const {
  // Converts the 1-based index from column_index into a letter, e.g. 3 gives "C".
  auto index = column_index(sheet_id, header);
  if (!index) return std::nullopt;
  return xlsx::column_letter(*index);
}

std::optional<int> SheetSemanticLocator::column_index(std::string_view sheet_id,
                                                      std::string_view header) const {
  // The header is stripped and then compared case-sensitively with the stored, stripped texts. The
  // first match wins. A blank header never matches.
  std::string wanted = util::py_strip(header);
  if (wanted.empty()) return std::nullopt;
  auto it = headers_by_sheet.find(sheet_id);
  if (it == headers_by_sheet.end()) return std::nullopt;
  for (const auto& [text, column] : it->second) {
    if (text == wanted) return column;
  }
  return std::nullopt;
}

// An id the locator does not know gets row 1, the same default as sheet_meta.
int SheetSemanticLocator::header_row(std::string_view sheet_id) const {
  auto it = header_rows_by_sheet.find(sheet_id);
  return it == header_rows_by_sheet.end() ? 1 : it->second;
}

// For each entry with a non-blank id, the configured headers are numbered 1, 2, … in list order.
// When a worksheet for that id exists, its real header row is read instead: leading blank cells
// are skipped, and reading stops at the first blank after a header. For example, ["", "Id",
// "Name", "", "X"] gives Id→2 and Name→3. Live headers replace the configured list only if at
// least one was found. A repeated id overwrites the earlier one.
SheetSemanticLocator build_sheet_semantic_locator(const Json& sheet_meta, const SheetMap* sheet_map) {
  SheetSemanticLocator locator;
  for (const Json& entry_json : list_member(sheet_meta, "sheets")) {
    if (!entry_json.is_object()) continue;
    const JsonObject& entry = entry_json.as_object();
    std::string sheet_id = util::py_strip(string_member(entry, "id").value_or(""));
    if (sheet_id.empty()) continue;
    int header_row = optional_int(entry, "header_row").value_or(1);
    std::vector<std::pair<std::string, int>> headers;
    int column = 0;
    for (const std::string& h : entry_headers(entry)) headers.emplace_back(util::py_strip(h), ++column);

    if (sheet_map) {
      auto it = sheet_map->find(sheet_id);
      if (it != sheet_map->end()) {
        const xlsx::Worksheet& ws = *it->second;
        std::vector<std::pair<std::string, int>> live;
        // rows() is indexed by row number minus one. A header_row outside it yields no live
        // headers, so the configured list stays.
        const xlsx::Row* row = header_row >= 1 && static_cast<std::size_t>(header_row) <= ws.rows().size()
                                   ? &ws.rows()[static_cast<std::size_t>(header_row - 1)]
                                   : nullptr;
        if (row) {
          // The cell at index c is column c + 1, so the numbering matches xlsx::column_letter.
          for (std::size_t c = 0; c < row->cells.size(); ++c) {
            std::string text = util::py_strip(cell_text(row->cells[c].value));
            if (text.empty()) {
              if (!live.empty()) break;
              continue;
            }
            live.emplace_back(std::move(text), static_cast<int>(c + 1));
          }
        }
        if (!live.empty()) headers = std::move(live);
      }
    }
    locator.headers_by_sheet[sheet_id] = std::move(headers);
    locator.header_rows_by_sheet[sheet_id] = header_row;
  }
  return locator;
}

// ---- validation ---------------------------------------------------------------------------

std::string build_range_reference(std::string_view sheet_name, std::string_view col, int from_row, int to_row,
                                  const JsonObject& target_config) {
  // use_indirect forces absolute references, and absolute_ref defaults to true when absent. For
  // example, sheet "Lists", column "B", rows 2 to 50 give "Lists!$B$2:$B$50" with the default
  // template.
  bool use_indirect = truthy(target_config.find("use_indirect"));
  const Json* abs = target_config.find("absolute_ref");
  bool absolute = (abs ? truthy(abs) : true) || use_indirect;
  std::string c(col), from = std::to_string(from_row), to = std::to_string(to_row);
  if (absolute) {
    c = "$" + c;
    from = "$" + from;
    to = "$" + to;
  }
  // The INDIRECT form ignores range_template and quotes the sheet name when needed. The template
  // path inserts the name unquoted.
  if (use_indirect) return quote_sheet_name_if_needed(sheet_name) + "!" + c + from + ":" + c + to;
  std::string tmpl = "{sheet}!{col}{from_row}:{col}{to_row}";
  if (const Json* t = target_config.find("range_template"); t && t->is_string()) tmpl = t->as_string();
  std::string out = util::replace_all(tmpl, "{sheet}", sheet_name);
  out = util::replace_all(out, "{col}", c);
  out = util::replace_all(out, "{from_row}", from);
  return util::replace_all(out, "{to_row}", to);
}

namespace {

// formula_by_target[target], then "default", then "google".
std::optional<std::string> formula_by_target(const JsonObject& obj, std::string_view target) {
  // Each key is tried in order (target, "default", "google"). Only truthy string values count, so
  // an empty formula falls through to the next key.
  const Json* fbt = obj.find("formula_by_target");
  if (!fbt || !fbt->is_object()) return std::nullopt;
  for (std::string_view key : {target, std::string_view("default"), std::string_view("google")}) {
    const Json* v = fbt->as_object().find(key);
    if (truthy(v) && v->is_string()) return v->as_string();
  }
  return std::nullopt;
}

// The per-target formulas win over a plain "formula" member.
std::optional<std::string> own_formula(const JsonObject& obj, std::string_view target) {
  if (auto f = formula_by_target(obj, target)) return f;
  const Json* f = obj.find("formula");
  if (truthy(f) && f->is_string()) return f->as_string();
  return std::nullopt;
}

}  // namespace

// For each rule whose sheet exists, finds the target column, works out formula1 and appends one
// list-style DataValidation covering rows from_row to to_row of that column.
void apply_data_validation(xlsx::Workbook& wb, const SheetMap& sheet_map, const Json& validation_rules,
                           const Json& reference_formats, std::string_view target, const Json& sheet_meta) {
  (void)wb;
  JsonObject target_config = get_target_config(reference_formats, target);
  // Forced on, so every range built here is anchored with '$' whatever the target config says.
  target_config.set("absolute_ref", true);
  SheetSemanticLocator locator = build_sheet_semantic_locator(sheet_meta, &sheet_map);
  auto names = get_sheet_name_map(sheet_meta);

  for (const Json& rule_json : list_member(validation_rules, "rules")) {
    if (!rule_json.is_object()) continue;
    const JsonObject& rule = rule_json.as_object();
    const char* what = "a validation rule";
    // from_row and to_row are required before the sheet lookup, so even a rule for an unknown
    // sheet throws when they are missing.
    std::string sheet_id = json_text(required_member(rule, "sheet_id", what));
    int from_row = required_int(rule, "from_row", what);
    int to_row = required_int(rule, "to_row", what);
    auto ws_it = sheet_map.find(sheet_id);
    if (ws_it == sheet_map.end()) continue;

    std::string column;
    // column_header wins over column. A header that cannot be found skips the rule, even when a
    // letter is also given.
    if (auto header = string_member(rule, "column_header")) {
      auto letter = locator.column_letter(sheet_id, *header);
      if (!letter) continue;
      column = *letter;
    } else if (auto letter = string_member(rule, "column"); letter && !letter->empty()) {
      column = *letter;
    } else {
      continue;
    }

    // Formula precedence: the rule's own formula; then the source's own formula; then a range
    // built from the source's sheet, rows and column.
    std::optional<std::string> formula = own_formula(rule, target);
    if (!formula) {
      const Json* source = nullptr;
      // With source_by_target, a truthy entry for this target is used, and otherwise the plain
      // "source", which may then be absent and skip the rule. Without source_by_target, "source"
      // is required and its absence throws.
      if (const Json* sbt = rule.find("source_by_target")) {
        const Json* chosen = sbt->is_object() ? sbt->as_object().find(target) : nullptr;
        source = truthy(chosen) ? chosen : rule.find("source");
      } else {
        source = &required_member(rule, "source", what);
      }
      if (!truthy(source) || !source->is_object()) continue;
      const JsonObject& src = source->as_object();
      formula = own_formula(src, target);
      if (!formula) {
        const char* src_what = "a validation source";
        std::string src_id = json_text(required_member(src, "sheet_id", src_what));
        int src_from = required_int(src, "from_row", src_what);
        int src_to = required_int(src, "to_row", src_what);
        // The range uses the source sheet's display name from sheet_meta, or the id itself when it
        // has none.
        std::string src_name = names.count(src_id) ? names.find(src_id)->second : src_id;
        std::optional<std::string> src_col;
        if (auto header = string_member(src, "column_header")) {
          // The source header is looked up in the source sheet's headers, not in the rule's sheet.
          src_col = locator.column_letter(src_id, *header);
        } else if (auto letter = string_member(src, "column"); letter && !letter->empty()) {
          src_col = *letter;
        }
        if (!src_col) continue;
        formula = build_range_reference(src_name, *src_col, src_from, src_to, target_config);
      }
    }

    xlsx::DataValidation dv;
    // For example, column "C" with rows 2 to 100 gives "C2:C100".
    dv.sqref = column + std::to_string(from_row) + ":" + column + std::to_string(to_row);
    dv.formula1 = *formula;
    // The leading '=' is dropped, since formula1 is stored without it.
    if (!dv.formula1.empty() && dv.formula1.front() == '=') dv.formula1.erase(0, 1);
    const Json* allow_blank = rule.find("allow_blank");
    // Blanks stay allowed unless allow_blank is the boolean false; "allow_blank": 0 still allows
    // them.
    dv.allow_blank = !(allow_blank && allow_blank->is_bool() && !allow_blank->as_bool());
    // Error display is off unless show_error_message is present and non-null, in which case its
    // truthiness decides.
    dv.show_error = false;
    if (auto style = string_member(rule, "error_style"); style && !style->empty()) dv.error_style = *style;
    if (const Json* show = rule.find("show_error_message"); show && !show->is_null())
      dv.show_error = truthy(show);
    ws_it->second->data_validations.push_back(std::move(dv));
  }
}

// ---- formulas -----------------------------------------------------------------------------

namespace {

// A built-in column mapping for a formula definition, keyed by sheet id and exact description. It
// sets col_a/col_b for the two-column concatenations, or the lookup fields otherwise.
struct SemanticDefault {
  std::string_view sheet_id;
  std::string_view description;
  std::string_view column_header;
  std::string_view col_a, col_b;  // column_ref_headers, when given
  std::string_view lookup_col, range_start, range_end, result;
};

// The description must equal the definition's stripped "description" exactly for its entry to
// apply.
constexpr SemanticDefault k_semantic_defaults[] = {
    {"tables",
     R"(QualifiedTable = Schema & "." & Table (with empty check))",
     "QualifiedTable",
     "Schema",
     "Table",
     {},
     {},
     {},
     {}},
    {"tables", "Color = VLOOKUP from domains sheet", "Color", {}, {}, "Domain", "Domain", "Color", "Color"},
    {"columns",
     "TypeHint = VLOOKUP(Type -> TypeHint) via tech.ref",
     "TypeHint",
     {},
     {},
     "Type",
     "Type",
     "TypeHint",
     "TypeHint"},
    {"columns",
     R"(QualifiedColumn = QualifiedTable & "." & Column (with empty check))",
     "QualifiedColumn",
     "QualifiedTable",
     "Column",
     {},
     {},
     {},
     {}},
    {"columns",
     "Color = VLOOKUP from tables sheet by QualifiedTable",
     "Color",
     {},
     {},
     "QualifiedTable",
     "QualifiedTable",
     "Color",
     "Color"},
    {"tech.enums",
     R"(QualifiedEnum = Schema & "." & EnumType (with empty check))",
     "QualifiedEnum",
     "Schema",
     "EnumType",
     {},
     {},
     {},
     {}},
};

// Values already present in the config always win over the built-in defaults.
void set_if_missing(JsonObject& obj, std::string_view key, Json value) {
  if (!obj.contains(key)) obj.set(std::string(key), std::move(value));
}

}  // namespace

// Only the first entry matching both the stripped sheet_id and the stripped description is
// applied. For example, sheet "columns" with the TypeHint description gains column_header
// "TypeHint", lookup_col_header "Type", a lookup range from "Type" to "TypeHint" and result header
// "TypeHint". An existing column_ref_headers object is kept whole.
void add_formula_semantic_defaults(JsonObject& definition) {
  std::string sheet_id = util::py_strip(string_member(definition, "sheet_id").value_or(""));
  std::string description = util::py_strip(string_member(definition, "description").value_or(""));
  for (const SemanticDefault& d : k_semantic_defaults) {
    if (d.sheet_id != sheet_id || d.description != description) continue;
    set_if_missing(definition, "column_header", Json(d.column_header));
    if (!d.col_a.empty()) {
      set_if_missing(definition, "column_ref_headers",
                     Json(JsonObject{{"col_a", Json(d.col_a)}, {"col_b", Json(d.col_b)}}));
    } else {
      set_if_missing(definition, "lookup_col_header", Json(d.lookup_col));
      set_if_missing(definition, "lookup_range_header_start", Json(d.range_start));
      set_if_missing(definition, "lookup_range_header_end", Json(d.range_end));
      set_if_missing(definition, "lookup_result_header", Json(d.result));
    }
    return;
  }
}

// Returns a copy in which each formula definition has its semantic defaults and a letter in
// "column". column_header is resolved against the configured header lists only, since no worksheet
// is passed. Input without a "formulas" array comes back unchanged.
Json normalize_cell_formulas(const Json& cell_formulas, const Json& sheet_meta) {
  Json out = cell_formulas;
  Json* formulas = out.is_object() ? out.as_object().find("formulas") : nullptr;
  if (!formulas || !formulas->is_array()) return out;
  SheetSemanticLocator configured = build_sheet_semantic_locator(sheet_meta);
  for (Json& def_json : formulas->as_array()) {
    if (!def_json.is_object()) continue;
    JsonObject& def = def_json.as_object();
    add_formula_semantic_defaults(def);
    std::string sheet_id = util::py_strip(string_member(def, "sheet_id").value_or(""));
    if (auto header = string_member(def, "column_header")) {
      if (auto letter = configured.column_letter(sheet_id, *header)) def.set("column", Json(*letter));
    }
    // Runs after the header step. A resolved header has already replaced "column" with a string,
    // so only integer columns left from the config are converted here (3 gives "C").
    if (const Json* column = def.find("column"); column && column->is_int()) {
      def.set("column", Json(xlsx::column_letter(static_cast<int>(column->as_int()))));
    }
  }
  return out;
}

// Works on copies of the definitions, so the semantic defaults never change the input. Returns
// sheet id → set of stripped target headers; definitions lacking either are skipped.
std::map<std::string, std::set<std::string>, std::less<>> collect_formula_target_headers(
    const Json& cell_formulas) {
  std::map<std::string, std::set<std::string>, std::less<>> out;
  const Json* formulas = cell_formulas.get("formulas");
  if (!formulas || !formulas->is_array()) return out;
  for (const Json& def_json : formulas->as_array()) {
    if (!def_json.is_object()) continue;
    JsonObject def = def_json.as_object();
    add_formula_semantic_defaults(def);
    std::string sheet_id = util::py_strip(string_member(def, "sheet_id").value_or(""));
    std::string header = util::py_strip(string_member(def, "column_header").value_or(""));
    if (sheet_id.empty() || header.empty()) continue;
    out[sheet_id].insert(header);
  }
  return out;
}

// Fills a formula template for one row. Returns nullopt when any header-named column cannot be
// found, and the caller then skips that cell.
std::optional<std::string> build_cell_formula(
    std::string_view formula_template, const JsonObject& config, int row_num,
    const SheetSemanticLocator& locator,
    const std::map<std::string, std::string, std::less<>>& sheet_name_map, const JsonObject& target_config) {
  (void)target_config;
  std::string sheet_id = util::py_strip(string_member(config, "sheet_id").value_or(""));
  std::string formula(formula_template);
  const std::string row = std::to_string(row_num);

  std::vector<std::pair<std::string, std::string>> refs;
  // column_refs gives literal letters. column_ref_headers, resolved in this formula's own sheet,
  // overrides a key of the same name or adds a new key.
  for (const auto& [key, letter] : object_or_empty(config.find("column_refs"))) {
    refs.emplace_back(key, json_text(letter));
  }
  if (const Json* by_header = config.find("column_ref_headers"); by_header && by_header->is_object()) {
    for (const auto& [key, header] : by_header->as_object()) {
      auto letter = locator.column_letter(sheet_id, json_text(header));
      if (!letter) return std::nullopt;
      auto it =
          std::find_if(refs.begin(), refs.end(), [&key = key](const auto& r) { return r.first == key; });
      if (it != refs.end())
        it->second = *letter;
      else
        refs.emplace_back(key, *letter);
    }
  }
  // Both "${key}{row}" and "{key}{row}" become "$" + letter + row, anchoring the column but not
  // the row. With col_a = "B" at row 7, "=${col_a}{row}" gives "=$B7".
  for (const auto& [key, letter] : refs) {
    std::string absolute_form = "${" + key + "}{row}";
    std::string replacement = "$" + letter + row;
    if (formula.find(absolute_form) != std::string::npos) {
      formula = util::replace_all(formula, absolute_form, replacement);
    } else {
      formula = util::replace_all(formula, "{" + key + "}{row}", replacement);
    }
  }
  // Bare {row} is replaced only after the column keys, so the key patterns above still find their
  // "{row}" suffix.
  formula = util::replace_all(formula, "{row}", row);

  // Maps a sheet id to its display name when sheet_meta has one, otherwise uses the id, and quotes
  // it when needed.
  auto sheet_name_of = [&](const std::string& id) {
    auto it = sheet_name_map.find(id);
    return quote_sheet_name_if_needed(it == sheet_name_map.end() ? id : it->second);
  };

  // filter_range_start/end are substituted as text when present. {filter_if_terms} expands to one
  // IF per row from start (default 2) to end (default start), each comparing the filter sheet's
  // column B with column C of this row and returning its column A. Start 2 and end 3 at row 5 give
  // two terms, for $B$2/$A$2 and $B$3/$A$3. Only numeric bounds count here, and end < start gives
  // an empty string.
  if (const Json* filter_sheet = config.find("filter_sheet")) {
    std::string quoted = sheet_name_of(json_text(*filter_sheet));
    formula = util::replace_all(formula, "{filter_sheet}", quoted);
    const Json* start_json = config.find("filter_range_start");
    const Json* end_json = config.find("filter_range_end");
    if (start_json) formula = util::replace_all(formula, "{filter_range_start}", json_text(*start_json));
    if (end_json) formula = util::replace_all(formula, "{filter_range_end}", json_text(*end_json));
    if (formula.find("{filter_if_terms}") != std::string::npos) {
      int start = optional_int(config, "filter_range_start").value_or(2);
      int end = optional_int(config, "filter_range_end").value_or(start);
      std::string terms;
      for (int r = start; r <= end; ++r) {
        if (!terms.empty()) terms += ", ";
        std::string rs = std::to_string(r);
        terms += "IF(" + quoted + "!$B$" + rs + "=C" + row + ", " + quoted + "!$A$" + rs + ", \"\")";
      }
      formula = util::replace_all(formula, "{filter_if_terms}", terms);
    }
  }

  if (const Json* lookup_sheet_json = config.find("lookup_sheet")) {
    std::string lookup_sheet = json_text(*lookup_sheet_json);
    formula = util::replace_all(formula, "{lookup_sheet}", sheet_name_of(lookup_sheet));

    std::optional<std::string> lookup_col;
    // lookup_col_header is resolved in this formula's own sheet, unlike the range headers, which
    // are resolved in the lookup sheet. An unresolved header aborts the whole formula.
    if (auto header = string_member(config, "lookup_col_header")) {
      lookup_col = locator.column_letter(sheet_id, *header);
      if (!lookup_col) return std::nullopt;
    } else if (const Json* c = config.find("lookup_col")) {
      lookup_col = json_text(*c);
    }

    // The result has three states. An outer nullopt means a header was given but not found, so the
    // caller aborts. An empty inner value means neither key was given, so the placeholder stays in
    // the text. Otherwise it holds the letter, and the column index is stored for the start
    // column.
    auto range_col = [&](std::string_view header_key, std::string_view col_key,
                         std::optional<int>* index) -> std::optional<std::optional<std::string>> {
      if (auto header = string_member(config, header_key)) {
        auto idx = locator.column_index(lookup_sheet, *header);
        if (!idx) return std::nullopt;  // given but not found
        if (index) *index = idx;
        return std::optional<std::string>(xlsx::column_letter(*idx));
      }
      if (const Json* c = config.find(col_key)) {
        std::string letter = json_text(*c);
        if (index) {
          int idx = xlsx::column_index(letter);
          if (idx > 0) *index = idx;
        }
        return std::optional<std::string>(letter);
      }
      return std::optional<std::string>();
    };
    std::optional<int> start_index;
    auto start = range_col("lookup_range_header_start", "lookup_range_col_start", &start_index);
    if (!start) return std::nullopt;
    auto end = range_col("lookup_range_header_end", "lookup_range_col_end", nullptr);
    if (!end) return std::nullopt;

    std::optional<std::string> result_index;
    if (auto header = string_member(config, "lookup_result_header")) {
      auto idx = locator.column_index(lookup_sheet, *header);
      if (!idx || !start_index) return std::nullopt;
      // VLOOKUP counts result columns from the start of its range. A start in C (3) and a result
      // in E (5) give "3". Without a known start index (for example, a start given as an invalid
      // letter), the formula is aborted.
      result_index = std::to_string(*idx - *start_index + 1);
    } else if (const Json* r = config.find("result_col_index")) {
      result_index = json_text(*r);
    }

    // Each placeholder is replaced only when its value is known. The others are left in the text
    // as they are.
    if (lookup_col) formula = util::replace_all(formula, "{lookup_col}", *lookup_col);
    if (*start) formula = util::replace_all(formula, "{lookup_range_col_start}", **start);
    if (*end) formula = util::replace_all(formula, "{lookup_range_col_end}", **end);
    if (result_index) formula = util::replace_all(formula, "{result_col_index}", *result_index);
  }
  return formula;
}

// The target-specific "formula_template_<target>" is preferred over "formula_template". Column
// headers are resolved again here with the live sheet headers, which may differ from the
// configured ones used by normalize_cell_formulas.
void apply_cell_formulas(xlsx::Workbook& wb, const SheetMap& sheet_map, const Json& cell_formulas,
                         const Json& sheet_meta, const Json& reference_formats, std::string_view target) {
  (void)wb;
  SheetSemanticLocator locator = build_sheet_semantic_locator(sheet_meta, &sheet_map);
  auto names = get_sheet_name_map(sheet_meta);
  JsonObject target_config = get_target_config(reference_formats, target);
  Json normalized = normalize_cell_formulas(cell_formulas, sheet_meta);
  const std::string template_key = "formula_template_" + std::string(target);

  for (const Json& def_json : list_member(normalized, "formulas")) {
    if (!def_json.is_object()) continue;
    const JsonObject& def = def_json.as_object();
    const char* what = "a cell formula definition";
    // The sheet id is stripped here, unlike in the validation and conditional-formatting rules.
    std::string sheet_id = util::py_strip(json_text(required_member(def, "sheet_id", what)));
    auto ws_it = sheet_map.find(sheet_id);
    if (ws_it == sheet_map.end()) continue;
    // Here the row bounds are required only for sheets that exist.
    int from_row = required_int(def, "from_row", what);
    int to_row = required_int(def, "to_row", what);

    std::optional<std::string> column;
    // A header that the live locator cannot find skips the definition, even if normalization had
    // already written a "column" for it.
    if (auto header = string_member(def, "column_header")) {
      column = locator.column_letter(sheet_id, *header);
      if (!column) continue;
    } else if (auto letter = string_member(def, "column"); letter && xlsx::column_index(*letter) > 0) {
      column = *letter;
    }
    if (!column) continue;
    int column_number = xlsx::column_index(*column);

    std::optional<std::string> tmpl = string_member(def, template_key);
    if (!tmpl) tmpl = string_member(def, "formula_template");
    if (!tmpl) continue;

    xlsx::Worksheet& ws = *ws_it->second;
    // The bounds are inclusive, so from_row > to_row writes nothing. A nullopt skips only that one
    // row.
    for (int row = from_row; row <= to_row; ++row) {
      auto formula = build_cell_formula(*tmpl, def, row, locator, names, target_config);
      if (!formula) continue;
      xlsx::Cell& cell = ws.at(row, column_number);
      // Text starting with '=' is stored as a formula without the '=' and the value is cleared.
      // Any other text becomes a plain text value, and any formula already in the cell is removed.
      if (!formula->empty() && formula->front() == '=') {
        cell.formula = formula->substr(1);
        cell.value = std::monostate{};
      } else {
        cell.formula.reset();
        cell.value = *formula;
      }
    }
  }
}

void apply_conditional_formatting(xlsx::Workbook& wb, const SheetMap& sheet_map,
                                  const Json& conditional_formatting, const Json& sheet_meta) {
  (void)wb;
  (void)sheet_meta;
  // Only rules of type "formula" (the default when type is absent) with a non-empty formula are
  // added. sheet_id and range are required before the sheet lookup, and the range is used exactly
  // as written. The fill defaults to white, and every rule's style also carries the grid border.
  for (const Json& rule_json : list_member(conditional_formatting, "rules")) {
    if (!rule_json.is_object()) continue;
    const JsonObject& rule = rule_json.as_object();
    const char* what = "a conditional formatting rule";
    std::string sheet_id = json_text(required_member(rule, "sheet_id", what));
    std::string range = json_text(required_member(rule, "range", what));
    auto ws_it = sheet_map.find(sheet_id);
    if (ws_it == sheet_map.end()) continue;
    if (string_member(rule, "type").value_or("formula") != "formula") continue;
    std::string formula = string_member(rule, "formula").value_or("");
    if (formula.empty()) continue;
    if (formula.front() == '=') formula.erase(0, 1);
    std::string color = "FFFFFFFF";
    if (const Json* c = rule.find("fill_color"); c && !c->is_null()) color = normalize_color(*c);

    xlsx::ConditionalFormat cf;
    cf.sqref = range;
    cf.formula = formula;
    xlsx::Fill fill;
    fill.pattern_type = "solid";
    fill.fg_color = fill.bg_color = xlsx::Color::from_rgb(color);
    cf.style.fill = fill;
    cf.style.border = grid_border();
    ws_it->second->conditional_formats.push_back(std::move(cf));
  }
}

// ---- pre-filled rows ----------------------------------------------------------------------

void write_tech_ref_data(xlsx::Worksheet& ws, const Json& data, int header_row) {
  // Each of the four keys fills one column, in the fixed order 1 to 4, starting below the header.
  // A key without an array leaves its column empty.
  static constexpr std::string_view k_keys[] = {"TableSchema", "BoolList", "Type", "TypeHint"};
  for (int column = 1; column <= 4; ++column) {
    const Json* list = data.get(k_keys[column - 1]);
    if (!list || !list->is_array()) continue;
    int row = header_row + 1;
    for (const Json& value : list->as_array()) set_text(ws, row++, column, value);
  }
}

// Writes the "Color" list down column 1 starting below the header; without an array nothing is
// written.
void write_schema_legend_data(xlsx::Worksheet& ws, const Json& data, int header_row) {
  const Json* list = data.get("Color");
  if (!list || !list->is_array()) return;
  int row = header_row + 1;
  for (const Json& value : list->as_array()) set_text(ws, row++, 1, value);
}

namespace {
// Each array item takes the next row below the header. A non-object item still uses up its row,
// leaving it blank. Keys give the column order, and a missing key writes an empty-string value.
void write_object_rows(xlsx::Worksheet& ws, const Json& data, int header_row,
                       std::initializer_list<std::string_view> keys) {
  if (!data.is_array()) return;
  int row = header_row;
  for (const Json& item : data.as_array()) {
    ++row;
    if (!item.is_object()) continue;
    int column = 0;
    for (std::string_view key : keys) {
      const Json* v = item.as_object().find(key);
      set_text(ws, row, ++column, v ? *v : Json(""));
    }
  }
}
}  // namespace

// Domain, Description and Color go into columns 1 to 3.
void write_domains_data(xlsx::Worksheet& ws, const Json& data, int header_row) {
  write_object_rows(ws, data, header_row, {"Domain", "Description", "Color"});
}

// Schema, EnumType, EnumValue, QualifiedEnum and Description go into columns 1 to 5.
void write_tech_enums_data(xlsx::Worksheet& ws, const Json& data, int header_row) {
  write_object_rows(ws, data, header_row,
                    {"Schema", "EnumType", "EnumValue", "QualifiedEnum", "Description"});
}

// ---- the template -------------------------------------------------------------------------

xlsx::Workbook build_template(const fs::path& dir, std::string_view target) {
  // Every missing required file is collected first and reported in one sorted message, before any
  // file is loaded.
  std::vector<std::string> missing;
  for (std::string_view name : storage::REQUIRED_CONFIG_FILES) {
    if (!fs::exists(dir / name)) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    throw TemplateConfigError("Missing required config files: " + util::join(missing, ", "));
  }
  Json sheet_meta = load_json(dir / storage::SHEET_META_FILE);
  Json validation_rules = load_json(dir / storage::VALIDATION_RULES_FILE);
  Json reference_formats = load_json(dir / storage::REFERENCE_FORMATS_FILE);
  Json styles = load_json(dir / storage::STYLES_FILE);
  Json tech_ref = load_json(dir / storage::TECH_REF_FILE);
  Json legend = load_json(dir / storage::TECH_SCHEMA_LEGEND_FILE);
  Json domains = load_json(dir / storage::DOMAINS_DEFAULT_FILE);
  Json tech_enums = load_json(dir / storage::TECH_ENUMS_DEFAULT_FILE);
  // The cell-formula and conditional-formatting files are optional. When absent they default to
  // empty lists, so their steps do nothing.
  Json cell_formulas = fs::exists(dir / storage::CELL_FORMULAS_FILE)
                           ? load_json(dir / storage::CELL_FORMULAS_FILE)
                           : Json(JsonObject{{"formulas", Json(JsonArray{})}});
  Json conditional = fs::exists(dir / storage::CONDITIONAL_FORMATTING_FILE)
                         ? load_json(dir / storage::CONDITIONAL_FORMATTING_FILE)
                         : Json(JsonObject{{"rules", Json(JsonArray{})}});

  xlsx::Workbook wb;
  SheetMap sheet_map;
  const Json* sheets = sheet_meta.get("sheets");
  // Non-object entries are skipped. id, name and headers are required in every other entry, but
  // headers is only checked for presence.
  if (!sheets || !sheets->is_array()) throw TemplateMemberError("Missing member 'sheets' in sheet_meta.json");
  for (const Json& entry_json : sheets->as_array()) {
    if (!entry_json.is_object()) continue;
    const JsonObject& entry = entry_json.as_object();
    const char* what = "a sheets entry of sheet_meta.json";
    std::string id = json_text(required_member(entry, "id", what));
    std::string name = json_text(required_member(entry, "name", what));
    required_member(entry, "headers", what);
    xlsx::Worksheet& ws = wb.add_sheet(name);
    // A repeated id rebinds the map to the later worksheet, and both worksheets stay in the
    // workbook.
    sheet_map[id] = &ws;
    int header_row = optional_int(entry, "header_row").value_or(1);
    std::vector<std::string> headers = entry_headers(entry);
    for (std::size_t i = 0; i < headers.size(); ++i)
      ws.at(header_row, static_cast<int>(i + 1)).value = headers[i];
    if (auto panes = string_member(entry, "freeze_panes"); panes && !panes->empty()) ws.freeze_panes = *panes;
    if (const Json* hidden = entry.find("hidden_columns"); hidden && hidden->is_array()) {
      for (const Json& h : hidden->as_array()) {
        if (!h.is_string()) continue;
        // Hidden columns are matched by exact header text and take the first occurrence; names
        // with no match are ignored.
        auto it = std::find(headers.begin(), headers.end(), h.as_string());
        if (it != headers.end()) ws.column(static_cast<int>(it - headers.begin()) + 1).hidden = true;
      }
    }
    if (const Json* hidden = entry.find("hidden"); hidden && hidden->is_bool() && hidden->as_bool()) {
      ws.state = xlsx::SheetState::hidden;
    }
    // Pre-filled rows are chosen by these fixed sheet ids only; every other sheet gets just its
    // headers.
    if (id == "tech.ref")
      write_tech_ref_data(ws, tech_ref, header_row);
    else if (id == "tech.schemaLegend")
      write_schema_legend_data(ws, legend, header_row);
    else if (id == "domains")
      write_domains_data(ws, domains, header_row);
    else if (id == "tech.enums")
      write_tech_enums_data(ws, tech_enums, header_row);
  }
  // Reached when every entry was skipped as a non-object, or the list was empty.
  if (wb.sheets().empty()) throw TemplateMemberError("sheet_meta.json lists no sheets");

  // Styling runs after headers and pre-filled rows are written, since it styles only the used
  // range as it stands at that point.
  apply_styles(wb, sheet_map, styles, sheet_meta);
  apply_data_validation(wb, sheet_map, validation_rules, reference_formats, target, sheet_meta);
  apply_cell_formulas(wb, sheet_map, cell_formulas, sheet_meta, reference_formats, target);
  apply_conditional_formatting(wb, sheet_map, conditional, sheet_meta);
  return wb;
}

void generate_template(const fs::path& template_config_dir, const fs::path& output_path,
                       std::string_view target) {
  // Nothing is saved when building throws.
  xlsx::Workbook wb = build_template(template_config_dir, target);
  xlsx::save_workbook(wb, output_path);
}

}  // namespace korvel::sheets
