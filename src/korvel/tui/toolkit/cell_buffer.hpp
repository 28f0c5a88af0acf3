#pragma once

// The bottom layer of the terminal toolkit: a grid of styled cells that widgets draw into, and
// the ANSI bytes that turn one frame of it into the next on a real terminal.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/console.hpp"

namespace korvel::tui {

using util::Color;
using util::ColorSystem;
using util::Style;

// A rectangle of cells; empty when its width or height is not positive.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool empty() const { return width <= 0 || height <= 0; }
  int right() const { return x + width; }    // one past the last column
  int bottom() const { return y + height; }  // one past the last row
  bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
  // The common part of both rectangles (empty when they do not overlap).
  Rect intersect(const Rect& other) const;
  // Shrunk by the given cells on each side, never below zero size.
  Rect inset(int top, int right, int bottom, int left) const;
  bool operator==(const Rect&) const = default;
};

// One grapheme cluster of UTF-8 text with the number of terminal cells it takes: 2 for wide
// (East Asian wide, most emoji), 1 for the rest; control characters are dropped and a
// cluster of combining marks with nothing to combine with is kept at width 0.
struct Grapheme {
  std::string_view text;  // a view into the source text
  int width = 0;
  bool invalid = false;  // an invalid byte, drawn as U+FFFD
  std::string_view shown() const { return invalid ? std::string_view("\xEF\xBF\xBD") : text; }
};
// Splits `text` into grapheme clusters (invalid bytes become one U+FFFD-wide cluster each).
std::vector<Grapheme> graphemes(std::string_view text);
// Terminal cells that `text` takes when drawn by put_text (no newlines expected).
int text_width(std::string_view text);
// The longest prefix of `text` that fits into `width` cells, never splitting a grapheme.
std::string_view fit_prefix(std::string_view text, int width);
// `text` cut to `width` cells, ending with "…" when something was cut.
std::string ellipsize(std::string_view text, int width);

// One terminal cell. A wide grapheme occupies its cell (width 2) and the cell to its right,
// which is a continuation (width 0, empty text).
struct Cell {
  std::string text = " ";
  std::uint8_t width = 1;
  Style style;

  bool is_continuation() const { return width == 0; }
  bool operator==(const Cell&) const = default;
};

// Line drawing kinds of box borders.
// `tall` draws thin block edges ("▔" above, "▁" below, "▊"/"▎" at the sides) that sit at the
// outer edge of the cells, so a filled box reads as a raised block (buttons).
enum class BorderKind : std::uint8_t { none, solid, round, heavy, double_line, tall };

// Which sides of a box have a border line.
struct BorderSides {
  bool top = true;
  bool right = true;
  bool bottom = true;
  bool left = true;
  static constexpr BorderSides all() { return {}; }
  static constexpr BorderSides none() { return {false, false, false, false}; }
  bool any() const { return top || right || bottom || left; }
  bool operator==(const BorderSides&) const = default;
};

// A fixed-size grid of cells. Every drawing call is clipped to the buffer and to the clip
// rectangle it is given, so a widget can never draw outside the region it was laid out in, and
// a wide grapheme is never split: one that does not fit at the clip edge is drawn as a space.
class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height);

  int width() const { return m_width; }
  int height() const { return m_height; }
  Rect bounds() const { return {0, 0, m_width, m_height}; }

  // The cell at (x, y); must lie inside the buffer.
  const Cell& at(int x, int y) const { return m_cells[index(x, y)]; }
  // Every cell blank (a space in the default style).
  void clear();
  // Fills `rect` with spaces in `style` (clipped to the buffer).
  void fill(const Rect& rect, const Style& style);
  // Lays `style` over the cells of `rect`: its set colours replace theirs, its attributes add.
  // Text is kept.
  void overlay_style(const Rect& rect, const Style& style);
  // Replaces the style of every cell in `rect` by `change(style)`. Text is kept.
  template <typename F>
  void map_styles(const Rect& rect, F change) {
    Rect area = rect.intersect(bounds());
    for (int y = area.y; y < area.bottom(); ++y) {
      for (int x = area.x; x < area.right(); ++x) cell(x, y).style = change(cell(x, y).style);
    }
  }

  // Draws one line of text from (x, y) inside `clip`. A style without a background keeps the
  // background of the cells written over. Returns the column after the last cell drawn (or
  // that would have been drawn, for text cut at the clip edge).
  int put_text(int x, int y, std::string_view text, const Style& style, const Rect& clip);
  int put_text(int x, int y, std::string_view text, const Style& style) {
    return put_text(x, y, text, style, bounds());
  }

  // Draws a border around `rect` (its outermost cells) on the chosen sides. A title is drawn
  // into the top border (or the bottom one when there is no top) as " title ", one cell in
  // from the left corner, cut with "…" when the box is too narrow; its style lies over the
  // border style.
  // Only cells inside `clip` are drawn.
  void draw_border(const Rect& rect, BorderKind kind, const Style& style, BorderSides sides = {},
                   std::string_view title = {}, const Style& title_style = {});
  void draw_border(const Rect& rect, const Rect& clip, BorderKind kind, const Style& style, BorderSides sides,
                   std::string_view title, const Style& title_style);

  // Each row as plain text (continuation cells contribute nothing), joined with "\n"; trailing
  // spaces kept. For tests and debugging.
  std::string to_text() const;
  // Row `y` as plain text.
  std::string row_text(int y) const;

  bool operator==(const CellBuffer&) const = default;

 private:
  std::size_t index(int x, int y) const { return static_cast<std::size_t>(y) * m_width + x; }
  Cell& cell(int x, int y) { return m_cells[index(x, y)]; }
  // Blanks the other half of a wide grapheme that (x, y) belongs to, before (x, y) is overwritten.
  void break_wide(int x, int y);
  void set(int x, int y, std::string_view text, int width, const Style& style);

  int m_width = 0;
  int m_height = 0;
  std::vector<Cell> m_cells;
};

// Colour depth for the interface from the environment: none (attributes only) when NO_COLOR is
// set and not empty, truecolor when COLORTERM is "truecolor" or "24bit", 256 colours otherwise.
ColorSystem color_system_from_env();
ColorSystem color_system_for(const char* colorterm, const char* no_color);

// The ANSI bytes that turn a terminal showing `prev` into one showing `next`: cursor moves and
// styled text for the changed cells only, in one string. With `none` colours are left out and
// attributes kept. When the sizes differ (first frame, resize) the whole screen is cleared and
// drawn. An unchanged frame gives an empty string. The frame is wrapped in a synchronised-update
// pair so that terminals supporting it show it at once, and ends with the default style.
std::string render_diff(const CellBuffer& prev, const CellBuffer& next, ColorSystem colors);
// The SGR sequence that sets exactly `style` from any previous state ("\x1b[0;...m").
std::string full_sgr(const Style& style, ColorSystem colors);

}  // namespace korvel::tui
