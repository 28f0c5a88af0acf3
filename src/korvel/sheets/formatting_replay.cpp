/*
 * Applies a stored formatting record to a worksheet, and applies the template's default styles.
 * apply_formatting reads the record's column widths, row heights, cell styles and freeze panes in
 * turn. It logs and skips each unusable entry instead of failing. A stored cell style is laid over
 * the cell's current style, and the result is interned in the workbook. apply_default_styles
 * builds the template style set from the styles configuration. It restyles the header row and
 * every data cell up to the sheet's last row and column through StyleEditor.
 */
#include "korvel/sheets/formatting_replay.hpp"

#include <stdexcept>

#include "korvel/sheets/template_generator.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::sheets {

using util::Json;
using util::JsonObject;

namespace {

// A stored colour: "theme" + number, or a text of at least six characters; else no colour.
xlsx::Color stored_color(const Json* value) {
  if (!value || !value->is_string()) return xlsx::Color{};
  const std::string& text = value->as_string();
  if (util::starts_with(text, "theme")) {
    try {
      std::size_t used = 0;
      int theme = std::stoi(text.substr(5), &used);
      // The number must use all the text after "theme": "theme3" gives theme 3, but "theme3x" or
      // "theme" gives no colour.
      if (used == text.size() - 5) return xlsx::Color::from_theme(theme);
    } catch (const std::exception&) {
    }
    return xlsx::Color{};
  }
  // A text beginning with "Values" gives no colour, even when it is six or more characters long.
  if (util::starts_with(text, "Values")) return xlsx::Color{};
  // Any other text of six or more characters goes through normalize_color; a shorter one, such as
  // "FFF", gives no colour.
  if (util::utf8_length(text) >= 6) return xlsx::Color::from_rgb(normalize_color(std::string_view(text)));
  return xlsx::Color{};
}

std::optional<std::string> optional_text(const JsonObject& obj, std::string_view key) {
  const Json* v = obj.find(key);
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

bool flag(const JsonObject& obj, std::string_view key) {
  const Json* v = obj.find(key);
  return v && v->is_bool() && v->as_bool();
}

xlsx::Font stored_font(const JsonObject& f) {
  xlsx::Font font;
  // A missing name falls back to Arial, and a missing or non-numeric size falls back to 10.0.
  font.name = optional_text(f, "name").value_or("Arial");
  const Json* size = f.find("size");
  font.size = size && size->is_number() ? size->as_double() : 10.0;
  font.bold = flag(f, "bold");
  font.italic = flag(f, "italic");
  font.underline = optional_text(f, "underline");
  font.strike = flag(f, "strike");
  font.color = stored_color(f.find("color"));
  return font;
}

void apply_stored_fill(xlsx::CellStyle& style, const JsonObject& f) {
  // A fill without a patternType is treated as solid; "none" clears the whole fill and leaves the
  // border alone.
  std::string pattern = optional_text(f, "patternType").value_or("solid");
  if (pattern == "none") {
    style.fill = xlsx::Fill{};
    return;
  }
  xlsx::Fill fill;
  fill.pattern_type = pattern;
  fill.fg_color = stored_color(f.find("fgColor"));
  fill.bg_color = stored_color(f.find("bgColor"));
  // A colour that is missing or unusable becomes transparent black, so a patterned fill always has
  // both colours.
  if (fill.fg_color.empty()) fill.fg_color = xlsx::Color::from_rgb("00000000");
  if (fill.bg_color.empty()) fill.bg_color = xlsx::Color::from_rgb("00000000");
  style.fill = fill;
  // A filled cell with no border side gets the grid border; a border it already has is kept.
  if (!style.border.has_any_side()) style.border = grid_border();
}

void apply_stored_alignment(xlsx::CellStyle& style, const JsonObject& a) {
  style.alignment.horizontal = optional_text(a, "horizontal");
  style.alignment.vertical = optional_text(a, "vertical");
  style.alignment.wrap_text = flag(a, "wrapText");
  const Json* rotation = a.find("textRotation");
  // A fractional rotation is truncated, so 45.7 becomes 45.
  style.alignment.text_rotation =
      rotation && rotation->is_number() ? static_cast<int>(rotation->as_double()) : 0;
}

void skipped(std::string_view what, const xlsx::Worksheet& ws, std::string_view key) {
  util::log_debug("Skipped unusable stored " + std::string(what) + " " + std::string(key) + " on sheet " +
                  ws.name());
}

}  // namespace

void apply_formatting(xlsx::Workbook& workbook, xlsx::Worksheet& ws, const Json& formatting,
                      const std::optional<std::vector<std::string>>& known_columns, int header_row) {
  (void)known_columns;
  (void)header_row;
  // A record that is not an object, or is empty, leaves the sheet unchanged.
  if (!formatting.is_object() || formatting.as_object().empty()) return;
  const JsonObject& record = formatting.as_object();

  if (const Json* widths = record.find("column_widths"); widths && widths->is_object()) {
    for (const auto& [letter, width] : widths->as_object()) {
      // Spaces around the letter are stripped first; a letter that gives index 0 or less is
      // skipped.
      int column = xlsx::column_index(util::py_strip(letter));
      if (column <= 0 || !width.is_number()) {
        skipped("column width", ws, letter);
        continue;
      }
      ws.column(column).width = width.as_double();
    }
  }

  if (const Json* heights = record.find("row_heights"); heights && heights->is_object()) {
    for (const auto& [key, height] : heights->as_object()) {
      std::string digits = util::py_strip(key);
      // The key must be one to seven digits, which keeps std::stoi within int range; "12a" and ""
      // are skipped, and "0" passes this check but fails row < 1.
      bool ok = !digits.empty() && digits.size() < 8 &&
                digits.find_first_not_of("0123456789") == std::string::npos && height.is_number();
      int row = ok ? std::stoi(digits) : 0;
      if (row < 1) {
        skipped("row height", ws, key);
        continue;
      }
      ws.row_at(row).height = height.as_double();
    }
  }

  if (const Json* cells = record.find("cell_styles"); cells && cells->is_object()) {
    for (const auto& [ref, stored] : cells->as_object()) {
      auto rc = xlsx::parse_cell_ref(ref);
      if (!rc || !stored.is_object()) {
        skipped("cell style", ws, ref);
        continue;
      }
      xlsx::Cell& cell = ws.at(rc->first, rc->second);
      // Starting from the cell's current style keeps anything the stored record leaves out, such
      // as the border or a missing fill.
      xlsx::CellStyle style = workbook.cell_style(cell);
      const JsonObject& s = stored.as_object();
      if (const Json* font = s.find("font"); font && font->is_object())
        style.font = stored_font(font->as_object());
      if (const Json* fill = s.find("fill"); fill && fill->is_object())
        apply_stored_fill(style, fill->as_object());
      if (const Json* a = s.find("alignment"); a && a->is_object())
        apply_stored_alignment(style, a->as_object());
      // The cell keeps the index of the interned style, so cells with equal styles can share one
      // pool entry.
      cell.style = workbook.intern_style(style);
    }
  }

  // An empty or non-string value leaves the sheet's existing freeze panes in place.
  if (const Json* panes = record.find("freeze_panes");
      panes && panes->is_string() && !panes->as_string().empty()) {
    ws.freeze_panes = panes->as_string();
  }
}

void apply_default_styles(xlsx::Workbook& workbook, xlsx::Worksheet& ws, const Json& styles, int header_row,
                          bool has_header) {
  if (styles.is_null()) return;
  if (const Json* w = styles.get("defaultColWidth"); w && w->is_number())
    ws.default_column_width = w->as_double();
  TemplateStyleSet set = build_template_style_set(styles);
  // The bounds are read once, before any cell is styled, so both loops cover the sheet as it was
  // on entry.
  const int max_row = ws.max_row();
  const int max_column = ws.max_column();
  if (has_header) {
    StyleEditor header(workbook, [&](xlsx::CellStyle& s) {
      s.font = set.header_font;
      s.fill = set.header_fill;
      s.alignment.horizontal = "center";
      s.alignment.vertical = "center";
      if (fill_is_set(s.fill) && !s.border.has_any_side()) s.border = grid_border();
    });
    for (int column = 1; column <= max_column; ++column) header.apply(ws.at(header_row, column));
  }
  StyleEditor data(workbook, [&](xlsx::CellStyle& s) {
    s.font = set.data_font;
    s.fill = set.data_fill;
    if (fill_is_set(s.fill) && !s.border.has_any_side()) s.border = grid_border();
  });
  // Data rows start below the header row, or at row 1 without a header; when header_row is above
  // 1, the rows above it are not restyled.
  for (int row = has_header ? header_row + 1 : 1; row <= max_row; ++row) {
    for (int column = 1; column <= max_column; ++column) data.apply(ws.at(row, column));
  }
}

}  // namespace korvel::sheets
