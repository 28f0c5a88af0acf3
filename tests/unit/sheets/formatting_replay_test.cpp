/*
 * Tests for the reverse direction to capture: `apply_formatting` replays a saved formatting record
 * onto a worksheet, skipping any entry it cannot use instead of failing. `apply_default_styles`
 * gives a sheet the header and data styles from a styles document, with or without a header row.
 */
#include "korvel/sheets/formatting_replay.hpp"

#include <gtest/gtest.h>

#include "korvel/sheets/template_generator.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/json.hpp"

using korvel::util::Json;
using korvel::util::parse_json;
using namespace korvel::xlsx;
namespace sheets = korvel::sheets;
using namespace korvel::sheets;

TEST(ApplyFormatting, ReplaysUsableEntriesAndSkipsTheRest) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("notes");
  CellStyle filled;
  filled.fill.pattern_type = "solid";
  filled.fill.fg_color = filled.fill.bg_color = Color::from_rgb("FFEFEFEF");
  ws.at(2, 2).style = wb.intern_style(filled);
  Json record = parse_json(R"({
    "column_widths": {"B": 50, "??": 3, "C": "wide"},
    "row_heights": {"5": 30, " 6 ": 12.5, "x": 40},
    "cell_styles": {
      "A1": {"font": {"name": "Calibri", "size": 11, "bold": true, "color": "theme1"}, "fill": null, "alignment": null},
      "B2": {"font": null, "fill": {"patternType": "none"}, "alignment": {"horizontal": "left", "wrapText": true}},
      "C3": {"font": {"color": "Values must be of type str"}, "fill": {"fgColor": "FFFF0000"}, "alignment": null},
      "not-a-ref": {"font": {"bold": true}}
    },
    "freeze_panes": "B3"
  })");
  sheets::apply_formatting(wb, ws, record);

  EXPECT_EQ(ws.columns().at(2).width, 50);
  EXPECT_EQ(ws.columns().count(3), 0u);
  EXPECT_EQ(ws.row(5)->height, 30);
  EXPECT_EQ(ws.row(6)->height, 12.5);
  EXPECT_EQ(ws.freeze_panes, "B3");

  // A1's font, bold and theme colour come from the record.
  const CellStyle& a1 = wb.cell_style(*ws.find(1, 1));
  EXPECT_EQ(a1.font.name, "Calibri");
  EXPECT_TRUE(a1.font.bold);
  EXPECT_EQ(a1.font.color, Color::from_theme(1));
  const CellStyle& b2 = wb.cell_style(*ws.find(2, 2));
  // B2 began with a solid fill; a patternType of "none" clears it.
  EXPECT_FALSE(sheets::fill_is_set(b2.fill));  // "none" removes the fill
  EXPECT_EQ(b2.alignment.horizontal, "left");
  EXPECT_TRUE(b2.alignment.wrap_text);
  // C3's colour string is no colour, so the font colour stays empty. The font still gets Arial 10,
  // a fill given only a foreground becomes solid over a 00000000 background, and the cell receives
  // the grid border.
  const CellStyle& c3 = wb.cell_style(*ws.find(3, 3));
  EXPECT_EQ(c3.font.name, "Arial");
  EXPECT_EQ(c3.font.size, 10);
  EXPECT_TRUE(c3.font.color.empty());
  EXPECT_EQ(*c3.fill.pattern_type, "solid");
  EXPECT_EQ(c3.fill.fg_color, Color::from_rgb("FFFF0000"));
  EXPECT_EQ(c3.fill.bg_color, Color::from_rgb("00000000"));
  EXPECT_EQ(c3.border, sheets::grid_border());
}

TEST(ApplyFormatting, EmptyRecordChangesNothing) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("s");
  ws.freeze_panes = "A2";
  // A null record, an empty object and an empty freeze_panes string all leave existing panes and
  // columns untouched.
  for (const char* text : {"null", "{}", R"({"freeze_panes": ""})"}) {
    sheets::apply_formatting(wb, ws, parse_json(text));
    EXPECT_EQ(ws.freeze_panes, "A2") << text;
    EXPECT_TRUE(ws.columns().empty());
  }
}

TEST(ApplyDefaultStyles, HeaderAndDataStylesWithOrWithoutHeader) {
  // The same default styles are applied once with a header row and once without.
  Json styles = korvel::storage::default_styles();
  for (bool has_header : {true, false}) {
    Workbook wb;
    Worksheet& ws = wb.add_sheet("My_Notes");
    ws.at(1, 1).value = std::string("Name");
    ws.at(1, 2).value = std::string("Qty");
    ws.at(3, 1).value = std::string("pen");
    sheets::apply_default_styles(wb, ws, styles, 1, has_header);
    EXPECT_EQ(ws.default_column_width, 12.63);
    const CellStyle& head = wb.cell_style(*ws.find(1, 2));
    const CellStyle& data = wb.cell_style(*ws.find(3, 2));
    EXPECT_EQ(data.font.name, "Arial");
    EXPECT_FALSE(sheets::fill_is_set(data.fill));
    EXPECT_FALSE(data.border.has_any_side());
    if (has_header) {
      EXPECT_EQ(head.font.name, "Calibri");
      EXPECT_TRUE(head.font.bold);
      EXPECT_EQ(head.fill.fg_color, Color::from_rgb("FFEFEFEF"));
      EXPECT_EQ(head.border, sheets::grid_border());
      EXPECT_EQ(head.alignment.horizontal, "center");
    } else {
      // Without a header, row 1 gets exactly the data style.
      EXPECT_EQ(head, data);
    }
  }
  Workbook wb;
  Worksheet& ws = wb.add_sheet("x");
  ws.at(1, 1).value = std::string("v");
  // A null styles document assigns nothing, so the cell keeps style 0.
  sheets::apply_default_styles(wb, ws, Json());
  EXPECT_EQ(ws.find(1, 1)->style, 0u);
}
