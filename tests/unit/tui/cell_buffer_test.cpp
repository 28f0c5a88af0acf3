/*
 * Checks the terminal text layer by its results. It covers how UTF-8 text splits into grapheme
 * clusters and display cells, and how CellBuffer clips, overwrites and borders what is drawn into
 * it. It also covers how render_diff turns a previous and a next buffer into the escape output
 * that brings the screen from one to the other. The diff tests compare exact bytes, so any change
 * to cursor addressing, style order or the synchronized-update wrapper shows up here.
 */
#include "korvel/tui/toolkit/cell_buffer.hpp"

#include <gtest/gtest.h>

namespace korvel::tui {
namespace {

// The diff tests spell these same three colour components in their expected SGR strings, so
// changing them means changing those strings too.
const Style k_red = Style::foreground(Color::rgb(230, 105, 91));

TEST(Graphemes, WidthsOfWideCombiningAndControlText) {
  struct Case {
    const char* text;
    int width;
    std::size_t clusters;
  };
  // The invalid-byte case is split into two literals because "\xFFa" would be read as one hex
  // escape that takes the a as a digit. Each row pairs display cells with cluster count: 日本 is two
  // clusters of two cells each, while the combining-accent and emoji-selector rows are single
  // clusters built from several code points.
  const Case cases[] = {
      {"abc", 3, 3},
      {" x~ ", 4, 4},                      // printable ASCII, its first and last included
      {"a\x7f", 1, 1},                     // DEL is a control character too
      {"日本", 4, 2},                      // wide CJK
      {"e\xCC\x81", 1, 1},                 // e + combining acute: one cluster, one cell
      {"\xF0\x9F\x98\x80", 2, 1},          // emoji
      {"\xE2\x9D\xA4\xEF\xB8\x8F", 2, 1},  // heart + emoji presentation selector
      {"a\tb\x1b", 2, 2},                  // control characters are dropped
      {"\xFF"
       "a",
       2, 2},  // invalid byte shown as one replacement cell
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_width(c.text), c.width) << c.text;
    EXPECT_EQ(graphemes(c.text).size(), c.clusters) << c.text;
  }
}

TEST(Graphemes, FitAndEllipsizeNeverSplitAWideCharacter) {
  // Width 3 holds 日 (2 cells) but not 日本 (4 cells), so the prefix stops before a character rather
  // than cutting it; a negative width gives nothing.
  EXPECT_EQ(fit_prefix("日本語", 3), "日");
  EXPECT_EQ(fit_prefix("abc", 5), "abc");
  EXPECT_EQ(fit_prefix("abcdef", 2), "ab");
  EXPECT_EQ(fit_prefix("abc", -1), "");
  const std::string accented = "ae\xCC\x81";  // the accent stays with its letter
  EXPECT_EQ(fit_prefix(accented + "b", 2), accented);
  // The ellipsis takes one cell: at width 4, abc plus … fills it, and for 日本語 only 日 fits in the 3
  // cells left before the ellipsis.
  EXPECT_EQ(ellipsize("abcdef", 4), "abc…");
  EXPECT_EQ(ellipsize("日本語", 4), "日…");
  EXPECT_EQ(ellipsize("abc", 3), "abc");
  EXPECT_EQ(ellipsize("abc", 0), "");
}

TEST(CellBuffer, TextIsClippedToTheRegion) {
  CellBuffer buffer(10, 2);
  // Drawing starts at column 2, but the clip keeps only columns 2 to 6, giving hello; the return
  // value is 2 + 11 = 13, the column after the whole text, not after the clipped part.
  int end = buffer.put_text(2, 0, "hello world", {}, Rect{2, 0, 5, 1});
  EXPECT_EQ(buffer.row_text(0), "  hello   ");
  EXPECT_EQ(end, 13);
  buffer.put_text(-3, 1, "abcdef", {});
  EXPECT_EQ(buffer.row_text(1), "def       ");
  buffer.put_text(0, 5, "outside", {});  // a row outside the buffer draws nothing
  EXPECT_EQ(buffer.to_text(), "  hello   \ndef       ");
}

TEST(CellBuffer, WideCharactersTakeTwoCellsAndAreNeverSplit) {
  CellBuffer buffer(6, 1);
  buffer.put_text(0, 0, "日本", k_red);
  EXPECT_EQ(buffer.at(0, 0).width, 2);
  EXPECT_TRUE(buffer.at(1, 0).is_continuation());
  EXPECT_EQ(buffer.row_text(0), "日本  ");
  // Overwriting the right half of a wide character blanks its left half.
  buffer.put_text(1, 0, "x", {});
  EXPECT_EQ(buffer.row_text(0), " x本  ");
  // A wide character that would cross the clip edge becomes a blank.
  CellBuffer clipped(4, 1);
  // a fills column 0 and 日 columns 1 and 2; 本 would need columns 3 and 4, past the 4-wide clip, so
  // column 3 is left blank.
  clipped.put_text(0, 0, "a日本", {}, Rect{0, 0, 4, 1});
  EXPECT_EQ(clipped.row_text(0), "a日 ");
}

TEST(CellBuffer, CombiningMarksJoinTheirCell) {
  CellBuffer buffer(4, 1);
  buffer.put_text(0, 0, "e\xCC\x81x", {});
  EXPECT_EQ(buffer.at(0, 0).text, "e\xCC\x81");
  EXPECT_EQ(buffer.at(1, 0).text, "x");
}

TEST(CellBuffer, TextKeepsTheBackgroundItIsDrawnOver) {
  CellBuffer buffer(3, 1);
  Style bg;
  bg.bg = Color::rgb(1, 2, 3);
  buffer.fill(buffer.bounds(), bg);
  buffer.put_text(0, 0, "a", k_red);
  EXPECT_EQ(buffer.at(0, 0).style.bg, bg.bg);
  EXPECT_EQ(buffer.at(0, 0).style.fg, k_red.fg);
}

TEST(CellBuffer, BordersWithTitles) {
  struct Case {
    BorderKind kind;
    BorderSides sides;
    const char* title;
    int width;
    std::string expected;
  };
  // In the Settings row, 9 columns leave 3 cells for the title after the corners, the dashes and
  // the spaces around it, so it becomes Se…. For BorderSides, setting only the third flag draws
  // just the bottom edge and only the second flag just the right edge.
  const Case cases[] = {
      {BorderKind::solid, {}, "", 6, "┌────┐\n│    │\n└────┘"},
      {BorderKind::round, {}, "Hi", 8, "╭─ Hi ─╮\n│      │\n╰──────╯"},
      {BorderKind::round, {}, "Settings", 9, "╭─ Se… ─╮\n│       │\n╰───────╯"},
      {BorderKind::solid, {false, false, true, false}, "", 4, "    \n    \n────"},
      {BorderKind::solid, {false, true, false, false}, "", 3, "  │\n  │\n  │"},
      {BorderKind::heavy, {}, "", 3, "┏━┓\n┃ ┃\n┗━┛"},
  };
  for (const Case& c : cases) {
    CellBuffer buffer(c.width, 3);
    buffer.draw_border(buffer.bounds(), c.kind, {}, c.sides, c.title);
    EXPECT_EQ(buffer.to_text(), c.expected) << c.title;
  }
}

TEST(RenderDiff, FirstFrameClearsAndDrawsEverything) {
  CellBuffer empty;
  CellBuffer next(3, 1);
  next.put_text(0, 0, "abc", {});
  std::string out = render_diff(empty, next, ColorSystem::truecolor);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(out.find("abc"), std::string::npos);
}

TEST(RenderDiff, OneChangedCellGivesASmallUpdate) {
  CellBuffer prev(80, 24);
  prev.put_text(0, 0, "some text that stays", {});
  CellBuffer next = prev;
  next.put_text(10, 5, "X", k_red);
  std::string out = render_diff(prev, next, ColorSystem::truecolor);
  // The change at column 10, row 5 is addressed one-based as 6;11, written in its style, reset,
  // and wrapped in the synchronized-update begin and end sequences; the unchanged text is not
  // resent, and identical buffers give an empty string.
  EXPECT_EQ(out, "\x1b[?2026h\x1b[6;11H\x1b[0;38;2;230;105;91mX\x1b[0m\x1b[?2026l");
  EXPECT_EQ(render_diff(next, next, ColorSystem::truecolor), "");
}

TEST(RenderDiff, AdjacentChangesShareOneCursorMoveAndStyle) {
  CellBuffer prev(10, 1);
  CellBuffer next = prev;
  next.put_text(2, 0, "ab", k_red);
  std::string out = render_diff(prev, next, ColorSystem::truecolor);
  EXPECT_EQ(out, "\x1b[?2026h\x1b[1;3H\x1b[0;38;2;230;105;91mab\x1b[0m\x1b[?2026l");
}

TEST(RenderDiff, ColourDepths) {
  CellBuffer prev(1, 1);
  CellBuffer next = prev;
  Style style = k_red;
  style.bold = true;
  next.put_text(0, 0, "x", style);
  struct Case {
    ColorSystem colors;
    const char* sgr;
  };
  // At eight_bit the colour becomes palette index 167, the 6×6×6 cube entry 16 + 36×4 + 6×1 + 1
  // for levels 215, 95, 95; at none only the bold attribute remains.
  const Case cases[] = {
      {ColorSystem::truecolor, "\x1b[0;1;38;2;230;105;91m"},
      {ColorSystem::eight_bit, "\x1b[0;1;38;5;167m"},
      {ColorSystem::none, "\x1b[0;1m"},  // attributes only
  };
  for (const Case& c : cases) {
    std::string out = render_diff(prev, next, c.colors);
    EXPECT_NE(out.find(c.sgr), std::string::npos) << out;
  }
}

TEST(RenderDiff, ReplacingAWideCharacterRewritesBothCells) {
  CellBuffer prev(4, 1);
  prev.put_text(0, 0, "日", {});
  CellBuffer next(4, 1);
  next.put_text(0, 0, "ab", {});
  std::string out = render_diff(prev, next, ColorSystem::none);
  EXPECT_NE(out.find("ab"), std::string::npos);
  CellBuffer back = next;
  back.put_text(0, 0, "日", {});
  out = render_diff(next, back, ColorSystem::none);
  EXPECT_NE(out.find("日"), std::string::npos);
}

TEST(ColorSystemFromEnvironment, Table) {
  // A second argument of "1" forces none whatever the first says; a null or unrecognized first
  // value falls back to eight_bit.
  EXPECT_EQ(color_system_for("truecolor", nullptr), ColorSystem::truecolor);
  EXPECT_EQ(color_system_for("24bit", ""), ColorSystem::truecolor);
  EXPECT_EQ(color_system_for(nullptr, nullptr), ColorSystem::eight_bit);
  EXPECT_EQ(color_system_for("yes", nullptr), ColorSystem::eight_bit);
  EXPECT_EQ(color_system_for("truecolor", "1"), ColorSystem::none);
}

}  // namespace
}  // namespace korvel::tui
