/*
 * Checks that move_formatting_rows renumbers row-keyed formatting (row heights and cell-style
 * references) by an old-to-new row map, drops rows the map omits, and leaves column widths, freeze
 * panes and non-numeric keys unchanged.
 */
#include "korvel/sheets/formatting_rows.hpp"

#include <gtest/gtest.h>

namespace korvel::xlsx {
namespace {

// Rows 1, 3 and 5 held data and come back as rows 1, 2 and 3; row 4 was empty and dropped.
TEST(FormattingRows, StylesAndHeightsFollowTheirRows) {
  util::Json record = util::parse_json(
      R"({"column_widths": {"B": 30}, "row_heights": {"3": 20, "4": 40, "x": 9},)"
      R"( "cell_styles": {"A1": {"font": 1}, "B3": {"font": 3}, "C4": {"font": 4}, "AA5": {"font": 5}},)"
      R"( "freeze_panes": "A2"})");
  // Pairs are old row then new row; row 4 has no pair, so height 40 and style C4 vanish, while
  // height key "x" survives.
  sheets::move_formatting_rows(record.as_object(), {{1, 1}, {3, 2}, {5, 3}});
  EXPECT_EQ(util::dump_json(record),
            R"({"column_widths": {"B": 30}, "row_heights": {"2": 20, "x": 9},)"
            R"( "cell_styles": {"A1": {"font": 1}, "B2": {"font": 3}, "AA3": {"font": 5}},)"
            R"( "freeze_panes": "A2"})");
}

// An empty map over empty sections must leave the dumped text exactly as before.
TEST(FormattingRows, RecordWithoutRowsIsUnchanged) {
  util::Json record = util::parse_json(
      R"({"column_widths": {}, "row_heights": {}, "cell_styles": {}, "freeze_panes": null})");
  std::string before = util::dump_json(record);
  sheets::move_formatting_rows(record.as_object(), {});
  EXPECT_EQ(util::dump_json(record), before);
}

}  // namespace
}  // namespace korvel::xlsx
