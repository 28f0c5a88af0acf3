/*
 * Tests for `extract_formatting`, which compares a worksheet against a baseline and returns only
 * the differences, under the keys column_widths, row_heights, cell_styles and freeze_panes. For a
 * known sheet (`known_columns` set) the baseline is the template: widths come from
 * `default_column_widths` and header styles from the signatures built by
 * `build_default_header_style_keys` from a styles document. For a user sheet, cells are compared
 * against the most common style among cells with values. `template_tables` builds the untouched
 * template sheet that most cases then alter, and the last tests cover colour text and the
 * header-key set on their own.
 */
#include "korvel/sheets/formatting_capture.hpp"

#include <gtest/gtest.h>

#include "korvel/util/json.hpp"

using namespace korvel::xlsx;
namespace sheets = korvel::sheets;
using namespace korvel::sheets;
using korvel::util::dump_json;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;

namespace {

// Fonts and fills are listed by id, and cell_styles names the ids for each role: header cells use
// font 1 and fill 2, which `header_style` reproduces.
const char* k_styles = R"({
  "defaultColWidth": 12.63,
  "column_widths": {"tables": {"B": 38, "C": 28, "D": 100, "E": 45}},
  "fonts": [
    {"id": 0, "name": "Arial", "sz": 10, "bold": false, "color": "FF000000"},
    {"id": 1, "name": "Calibri", "sz": 11, "bold": true, "color": "theme1"},
    {"id": 2, "name": "Arial", "sz": 10, "bold": false, "color": "theme1"}
  ],
  "fills": [
    {"id": 0, "patternType": "none"},
    {"id": 1, "patternType": "solid", "fgColor": "FFD3D3D3"},
    {"id": 2, "patternType": "solid", "fgColor": "FFEFEFEF"}
  ],
  "cell_styles": {"header_row": {"font_id": 1, "fill_id": 2}, "data": {"font_id": 2, "fill_id": 0}}
})";

// The order fixes the header columns: Schema is A, QualifiedTable is E and Color is F.
const std::vector<std::string> k_tables_headers = {"Schema",      "Table",          "Domain",
                                                   "Description", "QualifiedTable", "Color"};

// The header look from `k_styles` (font 1, fill 2) with centred text. A null `font_color` gives
// theme colour 1, matching font 1's "theme1", and a solid fill sets its background equal to its
// foreground.
CellStyle header_style(const char* font_color) {
  CellStyle s;
  s.font.name = "Calibri";
  s.font.size = 11;
  s.font.bold = true;
  s.font.color = font_color ? Color::from_rgb(font_color) : Color::from_theme(1);
  s.fill.pattern_type = "solid";
  s.fill.fg_color = Color::from_rgb("FFEFEFEF");
  s.fill.bg_color = Color::from_rgb("FFEFEFEF");
  s.alignment.horizontal = "center";
  s.alignment.vertical = "center";
  return s;
}

// A tables sheet as the template generator leaves it: red required headers, the others in the
// header font colour, two data rows, template widths and panes.
Worksheet& template_tables(Workbook& wb) {
  Worksheet& ws = wb.add_sheet("tables");
  std::uint32_t red = wb.intern_style(header_style("FFC00000"));
  std::uint32_t plain = wb.intern_style(header_style(nullptr));
  for (std::size_t i = 0; i < k_tables_headers.size(); ++i) {
    const std::string& h = k_tables_headers[i];
    Cell& c = ws.at(1, static_cast<int>(i) + 1);
    c.value = h;
    // Description and Color are the columns that are not required, so they keep the plain header
    // colour while the rest are red.
    c.style = (h == "Description" || h == "Color") ? plain : red;
  }
  for (int r = 2; r <= 3; ++r) {
    ws.at(r, 1).value = std::string("sales");
    ws.at(r, 2).value = std::string("t") + std::to_string(r);
    ws.at(r, 3).value = std::string("core");
    // The QualifiedTable column holds a formula rather than a value in each data row.
    ws.at(r, 5).formula = "IF(1,1,1)";
  }
  ws.default_column_width = 12.63;
  ws.column(2).width = 38;
  ws.column(3).width = 28;
  ws.column(4).width = 100;
  ws.column(5).width = 45;
  ws.column(6).width = 12.63;
  // Column F (Color) is hidden at the default width, as the template leaves it, and this must not
  // count as a change.
  ws.column(6).hidden = true;
  ws.freeze_panes = "C2";
  return ws;
}

CaptureOptions known_options(const Json& styles) {
  CaptureOptions o;
  o.known_columns = k_tables_headers;
  o.default_column_widths = std::map<std::string, double>{{"B", 38}, {"C", 28}, {"D", 100}, {"E", 45}};
  // The keys are a set of style signatures, not a per-header map. Naming any required header adds
  // the red variant, which then covers every red header, including Domain and QualifiedTable that
  // are not named.
  o.default_header_style_keys = build_default_header_style_keys(&styles, {"Schema", "Table"});
  return o;
}

// Panes at C2, the hidden column and both header colours all match the baseline, so every section
// of the record stays empty.
TEST(FormattingCapture, UntouchedTemplateSheetCapturesNothing) {
  Json styles = parse_json(k_styles);
  Workbook wb;
  Worksheet& ws = template_tables(wb);
  JsonObject f = sheets::extract_formatting(wb, ws, known_options(styles));
  EXPECT_TRUE(sheets::is_empty_formatting(f)) << dump_json(Json(f));
}

// Widths are keyed by column letter and written as floats, so 50 appears as 50.0. A width equal to
// the template's is not stored. Column 9 (I) lies right of the valued columns A to F and is
// ignored.
TEST(FormattingCapture, KnownSheetWidthsAgainstTheTemplate) {
  Json styles = parse_json(k_styles);
  struct Case {
    int column;
    double width;
    const char* expected;
  } cases[] = {
      {2, 50, R"({"B": 50.0})"},
      {2, 38, "{}"},
      {1, 13, "{}"},  // a column the template lists no width for counts as 13
      {1, 20, R"({"A": 20.0})"},
      {9, 30, "{}"},  // outside the data bounds
  };
  for (const Case& c : cases) {
    Workbook wb;
    Worksheet& ws = template_tables(wb);
    ws.column(c.column).width = c.width;
    JsonObject f = sheets::extract_formatting(wb, ws, known_options(styles));
    EXPECT_EQ(dump_json(f.at("column_widths")), c.expected) << c.column << " " << c.width;
  }
}

TEST(FormattingCapture, PanesAndHeightsOnlyWithANewColumn) {
  Json styles = parse_json(k_styles);
  Workbook wb;
  Worksheet& ws = template_tables(wb);
  // Pane and row-height changes on a sheet whose columns are all known are not captured, so the
  // first record is empty.
  ws.freeze_panes = "B3";
  ws.row_at(2).height = 30;
  ws.row_at(3).height = 15;
  JsonObject f = sheets::extract_formatting(wb, ws, known_options(styles));
  EXPECT_TRUE(sheets::is_empty_formatting(f)) << dump_json(Json(f));

  // Column G, "Owner", is not in `known_columns`; once the sheet holds a new column, panes and row
  // heights are captured too.
  ws.at(1, 7).value = std::string("Owner");
  // The new header copies D's plain header style, so the cell itself adds no cell_styles entry.
  ws.at(1, 7).style = ws.find(1, 4)->style;
  ws.at(2, 7).value = std::string("me");
  f = sheets::extract_formatting(wb, ws, known_options(styles));
  EXPECT_EQ(dump_json(f.at("freeze_panes")), "\"B3\"");
  EXPECT_EQ(dump_json(f.at("row_heights")), R"({"2": 30.0})") << "a height of 15 is never stored";
}

TEST(FormattingCapture, UserSheetStoresOnlyCellsThatDifferFromThePrevailingStyle) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("Notes");
  CellStyle bold;
  bold.font.name = "Arial";
  bold.font.bold = true;
  std::uint32_t b = wb.intern_style(bold);
  // Thirteen values fill a 3-column grid, row i/3+1 and column i%3+1, so rows 1 to 5. Bold goes to
  // i=4 (B2), i=7 (B3) and i=11 (C4). The ten unstyled cells prevail, so only the three bold cells
  // are stored.
  for (int i = 0; i < 13; ++i) {
    Cell& c = ws.at(i / 3 + 1, i % 3 + 1);
    c.value = std::string("v") + std::to_string(i);
    if (i == 4 || i == 7 || i == 11) c.style = b;
  }
  ws.at(9, 9).style = b;  // styled but empty, outside the value bounds
  sheets::CaptureOptions o;
  // Without a header, row 1 is compared like any data row.
  o.has_header = false;
  JsonObject f = sheets::extract_formatting(wb, ws, o);
  const JsonObject& cells = f.at("cell_styles").as_object();
  ASSERT_EQ(cells.size(), 3u) << dump_json(Json(f));
  EXPECT_TRUE(cells.contains("B2"));
  EXPECT_TRUE(cells.contains("B3"));
  EXPECT_TRUE(cells.contains("C4"));
  // A stored font lists every key, with null for unset size, underline and colour.
  EXPECT_EQ(
      dump_json(*cells.at("B2").get("font")),
      R"({"name": "Arial", "size": null, "bold": true, "italic": false, "underline": null, "strike": false, "color": null})");
}

// Sheets of more than 32,768 rows are looked at in two halves at once: the prevailing style
// is counted across both (a tie goes to the style met first, in the first half), styled cells
// come back in row order from both, and the bounds span both.
TEST(FormattingCapture, LargeSheetsGiveWhatOnePassWould) {
  // At 40,000 rows the sheet is above 32,768, which takes the two-half path.
  Workbook wb;
  Worksheet& ws = wb.add_sheet("big");
  CellStyle bold, italic;
  bold.font.bold = true;
  italic.font.italic = true;
  const std::uint32_t b = wb.intern_style(bold), i = wb.intern_style(italic);
  constexpr int k_rows = 40000;
  for (int r = 1; r <= k_rows; ++r) {
    // Columns A and B each have rows 1–20,000 bold and 20,001–40,000 italic, so the two styles tie
    // at 40,000 cells.
    ws.at(r, 1).value = std::string("x");
    // Italic only in the second half: 40,000 italic and 40,000 bold cells tie.
    ws.at(r, 1).style = r <= k_rows / 2 ? b : i;
    ws.at(r, 2).value = std::string("y");
    ws.at(r, 2).style = r <= k_rows / 2 ? b : i;
  }
  ws.at(k_rows - 1, 4).value = std::string("far");  // widens the bounds from the second half
  ws.at(5, 3).style = i;                            // styled but empty: not stored in user sheets
  sheets::CaptureOptions options;
  options.has_header = false;
  JsonObject captured = sheets::extract_formatting(wb, ws, options);
  // Stored cells are the 40,000 italic ones plus D39999, whose default style differs from bold:
  // 40,001 in all.
  const JsonObject& styles = captured.find("cell_styles")->as_object();
  // Bold prevails (met first); the italic cells and the unstyled far cell are stored.
  ASSERT_EQ(styles.size(), static_cast<std::size_t>(k_rows + 1));
  // Row order across both halves: row 39,999 holds A, B and D, and row 40,000 holds A and B, so
  // D39999 is third from the end.
  EXPECT_EQ(styles.members().front().key, "A20001");
  EXPECT_EQ(styles.members()[1].key, "B20001");
  EXPECT_EQ(styles.members()[styles.size() - 3].key, "D39999");
  EXPECT_EQ(styles.members().back().key, "B40000");
  EXPECT_TRUE(styles.members().front().value.get("font")->get("italic")->as_bool());

  // Bounds given by the caller are tallied block by block in halves: the same record.
  sheets::CaptureOptions bounded = options;
  // Bounds spanning the same rows and columns A to D must give the same record as bounds found
  // from the cells.
  bounded.data_bounds = Worksheet::Bounds{1, k_rows, 1, 4};
  EXPECT_EQ(dump_json(Json(sheets::extract_formatting(wb, ws, bounded))), dump_json(Json(captured)));

  // One more bold cell in the second half breaks the tie the other way round for italic.
  ws.at(k_rows, 3).value = std::string("z");
  ws.at(k_rows, 3).style = i;
  // With C40000, italic has 40,001 cells and prevails, so the bold cells are stored instead,
  // beginning at A1.
  JsonObject again = sheets::extract_formatting(wb, ws, options);
  const JsonObject& restyled = again.find("cell_styles")->as_object();
  EXPECT_EQ(restyled.members().front().key, "A1");
  EXPECT_TRUE(restyled.members().front().value.get("font")->get("bold")->as_bool());
}

TEST(FormattingCapture, EmptySheetGetsAnEmptyRecord) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("Empty");
  JsonObject f = sheets::extract_formatting(wb, ws, sheets::CaptureOptions{});
  EXPECT_TRUE(sheets::is_empty_formatting(f));
  // Even an empty record has all four keys, with freeze_panes null rather than absent.
  EXPECT_EQ(dump_json(Json(f)),
            R"({"column_widths": {}, "row_heights": {}, "cell_styles": {}, "freeze_panes": null})");
}

TEST(FormattingCapture, ColourForms) {
  Workbook wb;
  Color theme = Color::from_theme(4, 0.4);
  Color idx;
  idx.kind = Color::Kind::indexed;
  idx.indexed = 2;
  Color outside = idx;
  outside.indexed = 64;
  Color automatic;
  automatic.kind = Color::Kind::automatic;
  // RGB text is returned as is, and a theme colour becomes "theme" plus its number, with the 0.4
  // tint dropped.
  EXPECT_EQ(dump_json(sheets::color_text(wb, Color::from_rgb("FF112233"))), "\"FF112233\"");
  EXPECT_EQ(dump_json(sheets::color_text(wb, theme)), "\"theme4\"");
  // An indexed colour is looked up in a built-in palette unless the workbook supplies its own.
  // Index 64, which lies outside that palette, and an automatic colour both give null.
  EXPECT_EQ(dump_json(sheets::color_text(wb, idx)), "\"00FF0000\"");
  EXPECT_EQ(dump_json(sheets::color_text(wb, outside)), "null");
  EXPECT_EQ(dump_json(sheets::color_text(wb, automatic)), "null");
  wb.indexed_colors.assign(64, "FF0A0B0C");
  EXPECT_EQ(dump_json(sheets::color_text(wb, idx)), "\"FF0A0B0C\"") << "the workbook's own palette wins";
}

TEST(FormattingCapture, DefaultHeaderKeys) {
  Json styles = parse_json(k_styles);
  // Without a styles document there are no keys. With no required headers there is one key for the
  // header style, and naming one adds the red variant.
  EXPECT_TRUE(sheets::build_default_header_style_keys(nullptr, {"Schema"}).empty());
  EXPECT_EQ(sheets::build_default_header_style_keys(&styles, {}).size(), 1u);
  auto keys = sheets::build_default_header_style_keys(&styles, {"Schema"});
  ASSERT_EQ(keys.size(), 2u);
  Workbook wb;
  EXPECT_TRUE(keys.count(sheets::style_signature(sheets::style_record(wb, header_style(nullptr)))));
  EXPECT_TRUE(keys.count(sheets::style_signature(sheets::style_record(wb, header_style("FFC00000")))));
  // Missing ids fall back to id 0.
  Json fallback =
      parse_json(R"({"fonts": [{"id": 0, "name": "Arial"}], "fills": [{"id": 0, "patternType": "none"}],
                                 "cell_styles": {"header_row": {"font_id": 7, "fill_id": 9}}})");
  // The font and fill ids 7 and 9 are missing, so id 0 is used: Arial with no fill. The expected
  // size 10 and colour FF000000 are not in that font entry, so they come from defaults, and
  // centred alignment is applied as before.
  CellStyle s;
  s.font.name = "Arial";
  s.font.size = 10;
  s.font.color = Color::from_rgb("FF000000");
  s.alignment.horizontal = "center";
  s.alignment.vertical = "center";
  EXPECT_TRUE(sheets::build_default_header_style_keys(&fallback, {})
                  .count(sheets::style_signature(sheets::style_record(wb, s))));
}

}  // namespace
