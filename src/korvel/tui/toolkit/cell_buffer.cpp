/*
 * Provides the cell grid that the interface draws into, and turns it into terminal output. Text is
 * split into grapheme clusters with utf8proc, each 0 to 2 cells wide. A wide grapheme takes a lead
 * cell and a tail cell, and writing over either half first blanks the other. render_diff compares
 * two grids and emits cursor moves, SGR codes and text only for cells that changed, wrapped in
 * mode 2026 begin and end sequences.
 */
#include "korvel/tui/toolkit/cell_buffer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "korvel/util/utf8.hpp"

namespace korvel::tui {

namespace {

// C0 controls, DEL and the C1 range.
bool is_control(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

struct BoxGlyphs {
  const char* top;
  const char* bottom;
  const char* left;
  const char* right;
  const char* top_left;
  const char* top_right;
  const char* bottom_left;
  const char* bottom_right;
};

BoxGlyphs glyphs_of(BorderKind kind) {
  switch (kind) {
    case BorderKind::round:
      return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"};
    case BorderKind::heavy:
      return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"};
    case BorderKind::double_line:
      return {"═", "═", "║", "║", "╔", "╗", "╚", "╝"};
    case BorderKind::tall:
      return {"▔", "▁", "▊", "▎", "▊", "▎", "▊", "▎"};
    case BorderKind::solid:
    case BorderKind::none:
      break;
  }
  // solid and none share the square-cornered set; none never reaches here from draw_border, which
  // returns first.
  return {"─", "─", "│", "│", "┌", "┐", "└", "┘"};
}

}  // namespace

Rect Rect::intersect(const Rect& other) const {
  int left = std::max(x, other.x);
  int top = std::max(y, other.y);
  int r = std::min(right(), other.right());
  int b = std::min(bottom(), other.bottom());
  // A disjoint intersection keeps its origin with zero size: {0,0,5,5} and {10,0,5,5} give
  // {10,0,0,0}.
  if (r <= left || b <= top) return {left, top, 0, 0};
  return {left, top, r - left, b - top};
}

Rect Rect::inset(int top, int right_cells, int bottom_cells, int left) const {
  // Overlarge insets clamp to zero: width 3 with left 2 and right 2 gives -1, stored as 0.
  Rect out{x + left, y + top, width - left - right_cells, height - top - bottom_cells};
  out.width = std::max(0, out.width);
  out.height = std::max(0, out.height);
  return out;
}

std::vector<Grapheme> graphemes(std::string_view text) {
  std::vector<Grapheme> out;
  std::size_t i = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  while (i < text.size()) {
    const util::Utf8Char ch = util::utf8_decode_at(text, i);
    if (!ch.valid) {
      // An invalid byte stands alone and is shown as the replacement character.
      out.push_back({text.substr(i, 1), 1, true});
      // Resetting previous makes the next character start a new cluster.
      previous = -1;
      state = 0;
      i += 1;
      continue;
    }
    const auto cp = static_cast<utf8proc_int32_t>(ch.code_point);
    std::string_view piece = text.substr(i, ch.length);
    i += ch.length;
    // Control characters are dropped, not emitted, and they also break the current cluster.
    if (is_control(cp)) {
      previous = -1;
      state = 0;
      continue;
    }
    // Joins when utf8proc finds no break between previous and cp. The state carries across calls,
    // so longer sequences such as ZWJ emoji or flag pairs stay in one cluster.
    bool joins = previous >= 0 && !out.empty() && !utf8proc_grapheme_break_stateful(previous, cp, &state);
    previous = cp;
    if (joins) {
      Grapheme& last = out.back();
      // Growing the view in place works because a join only follows bytes right before it: control
      // and invalid bytes reset previous.
      last.text = std::string_view(last.text.data(), last.text.size() + piece.size());
      // An emoji presentation selector widens a narrow emoji base, as terminals draw it.
      if (cp == 0xFE0F && last.width == 1) last.width = 2;
      // A cluster that begins with a zero-width character takes the width of the first joined
      // character that has one.
      if (last.width == 0) last.width = std::clamp(utf8proc_charwidth(cp), 0, 2);
      continue;
    }
    state = 0;
    // Primes the state with cp as the start of a new cluster.
    utf8proc_grapheme_break_stateful(-1, cp, &state);
    out.push_back({piece, std::clamp(utf8proc_charwidth(cp), 0, 2), false});
  }
  return out;
}

namespace {

// Printable ASCII is one cell a byte and never joins its neighbours: the common case needs no
// grapheme segmentation.
bool is_printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

}  // namespace

int text_width(std::string_view text) {
  if (is_printable_ascii(text)) return static_cast<int>(text.size());
  int total = 0;
  for (const Grapheme& g : graphemes(text)) total += g.width;
  return total;
}

std::string_view fit_prefix(std::string_view text, int width) {
  if (is_printable_ascii(text))
    return text.substr(0, static_cast<std::size_t>(std::clamp<int>(width, 0, static_cast<int>(text.size()))));
  int used = 0;
  std::size_t end = 0;
  for (const Grapheme& g : graphemes(text)) {
    // Stops at the first grapheme that would overflow: "日本" (width 4) fitted into 3 keeps only
    // "日", since 2 + 2 > 3.
    if (used + g.width > width) break;
    used += g.width;
    end = static_cast<std::size_t>(g.text.data() - text.data()) + g.text.size();
  }
  return text.substr(0, end);
}

std::string ellipsize(std::string_view text, int width) {
  if (width <= 0) return {};
  if (text_width(text) <= width) return std::string(text);
  // One cell is kept for the ellipsis: "abcdef" at width 4 becomes "abc…".
  std::string out(fit_prefix(text, width - 1));
  out += "…";
  return out;
}

CellBuffer::CellBuffer(int width, int height)
    : m_width(std::max(0, width)),
      m_height(std::max(0, height)),
      m_cells(static_cast<std::size_t>(m_width) * m_height) {}

void CellBuffer::clear() { std::fill(m_cells.begin(), m_cells.end(), Cell{}); }

void CellBuffer::fill(const Rect& rect, const Style& style) {
  Rect area = rect.intersect(bounds());
  for (int y = area.y; y < area.bottom(); ++y) {
    for (int x = area.x; x < area.right(); ++x) set(x, y, " ", 1, style);
  }
}

void CellBuffer::overlay_style(const Rect& rect, const Style& style) {
  Rect area = rect.intersect(bounds());
  for (int y = area.y; y < area.bottom(); ++y) {
    for (int x = area.x; x < area.right(); ++x) {
      Cell& c = cell(x, y);
      c.style = c.style + style;
    }
  }
}

// Blanks the other half of a wide glyph that is about to be partly overwritten, so neither a lone
// tail nor a half-lost lead remains.
void CellBuffer::break_wide(int x, int y) {
  Cell& c = cell(x, y);
  if (c.is_continuation() && x > 0) {
    Cell& lead = cell(x - 1, y);
    lead.text = " ";
    lead.width = 1;
  } else if (c.width == 2 && x + 1 < m_width) {
    Cell& tail = cell(x + 1, y);
    tail.text = " ";
    tail.width = 1;
  }
}

// No bounds check here: callers clip first, and a width-2 write needs x + 1 in range as well.
void CellBuffer::set(int x, int y, std::string_view text, int width, const Style& style) {
  break_wide(x, y);
  // A wide write also takes column x + 1, which may itself be half of another wide glyph.
  if (width == 2) break_wide(x + 1, y);
  Cell& c = cell(x, y);
  Style applied = style;
  // An unset background keeps the cell's existing one, so text drawn on a filled panel keeps the
  // panel's colour.
  if (!applied.bg.is_set()) applied.bg = c.style.bg;
  c.text.assign(text);
  c.width = static_cast<std::uint8_t>(width);
  c.style = applied;
  if (width == 2) {
    Cell& tail = cell(x + 1, y);
    // The tail gets empty text, width 0 and the same style, so its background matches the lead.
    tail.text.clear();
    tail.width = 0;
    tail.style = applied;
  }
}

int CellBuffer::put_text(int x, int y, std::string_view text, const Style& style, const Rect& clip) {
  Rect area = clip.intersect(bounds());
  // x still advances on a row outside the clip, so the returned column is the same as for a
  // visible row.
  bool row_visible = y >= area.y && y < area.bottom();
  for (const Grapheme& g : graphemes(text)) {
    if (g.width == 0) {
      // A mark with nothing before it in this text joins the cell to its left, if any.
      if (row_visible && x - 1 >= area.x && x - 1 < area.right()) {
        Cell& left = cell(x - 1, y);
        if (!left.is_continuation()) left.text.append(g.shown());
      }
      continue;
    }
    // Graphemes past the clip's right edge still advance x: "abc" at x 8 with the clip ending at 9
    // returns 11.
    if (x >= area.right()) {
      x += g.width;
      continue;
    }
    if (row_visible) {
      bool starts_inside = x >= area.x;
      bool ends_inside = x + g.width <= area.right();
      if (starts_inside && ends_inside) {
        set(x, y, g.shown(), g.width, style);
      } else {
        // Half of a wide grapheme would stick out of the clip: show a blank instead.
        for (int k = 0; k < g.width; ++k) {
          if (area.contains(x + k, y)) set(x + k, y, " ", 1, style);
        }
      }
    }
    x += g.width;
  }
  return x;
}

void CellBuffer::draw_border(const Rect& rect, BorderKind kind, const Style& style, BorderSides sides,
                             std::string_view title, const Style& title_style) {
  draw_border(rect, bounds(), kind, style, sides, title, title_style);
}

void CellBuffer::draw_border(const Rect& rect, const Rect& clip_to, BorderKind kind, const Style& style,
                             BorderSides sides, std::string_view title, const Style& title_style) {
  const Rect clip = rect.intersect(clip_to);
  if (kind == BorderKind::none || rect.empty() || !sides.any()) return;
  BoxGlyphs g = glyphs_of(kind);
  const int left = rect.x;
  const int right = rect.right() - 1;
  const int top = rect.y;
  const int bottom = rect.bottom() - 1;
  auto put = [&](int x, int y, const char* glyph) { put_text(x, y, glyph, style, clip); };
  if (sides.top) {
    for (int x = left; x <= right; ++x) put(x, top, g.top);
  }
  if (sides.bottom) {
    for (int x = left; x <= right; ++x) put(x, bottom, g.bottom);
  }
  if (sides.left) {
    for (int y = top; y <= bottom; ++y) put(left, y, g.left);
  }
  if (sides.right) {
    for (int y = top; y <= bottom; ++y) put(right, y, g.right);
  }
  // Corners are drawn last, over the ends of the side lines.
  if (sides.top && sides.left) put(left, top, g.top_left);
  if (sides.top && sides.right) put(right, top, g.top_right);
  if (sides.bottom && sides.left) put(left, bottom, g.bottom_left);
  if (sides.bottom && sides.right) put(right, bottom, g.bottom_right);
  if (!title.empty() && (sides.top || sides.bottom)) {
    int row = sides.top ? top : bottom;
    // For width 10: room 6, the title is shortened to 4 cells and padded to 6, filling columns
    // left+2 to left+7. That leaves a line cell and the corner at the right end.
    int room = rect.width - 4;  // a corner and a line on each side stay visible
    if (room >= 3) {
      std::string shown = " " + ellipsize(title, room - 2) + " ";
      put_text(left + 2, row, shown, style + title_style, clip);
    }
  }
}

std::string CellBuffer::row_text(int y) const {
  std::string out;
  // A tail half written by set has empty text, so a wide glyph appears once in the row.
  for (int x = 0; x < m_width; ++x) out += at(x, y).text;
  return out;
}

std::string CellBuffer::to_text() const {
  std::string out;
  for (int y = 0; y < m_height; ++y) {
    if (y > 0) out += '\n';
    out += row_text(y);
  }
  return out;
}

ColorSystem color_system_for(const char* colorterm, const char* no_color) {
  // Any non-empty NO_COLOR turns colour off; an empty value does not.
  if (no_color != nullptr && *no_color != '\0') return ColorSystem::none;
  if (colorterm != nullptr &&
      (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return ColorSystem::truecolor;
  }
  return ColorSystem::eight_bit;
}

ColorSystem color_system_from_env() {
  return color_system_for(std::getenv("COLORTERM"), std::getenv("NO_COLOR"));
}

std::string full_sgr(const Style& style, ColorSystem colors) {
  Style shown = style;
  ColorSystem system = colors;
  if (colors == ColorSystem::none) {
    // Attributes only: the colours go, and the attribute codes need some colour system to print.
    shown.fg = {};
    shown.bg = {};
    system = ColorSystem::eight_bit;
  }
  std::string codes = util::sgr(shown, system);
  if (codes.empty()) return "\x1b[0m";
  // Drops the first two characters of util::sgr's output and puts "0;" in front. Each sequence
  // therefore resets attributes and states the whole style: "\x1b[1m" becomes "\x1b[0;1m".
  return "\x1b[0;" + codes.substr(2);
}

std::string render_diff(const CellBuffer& prev, const CellBuffer& next, ColorSystem colors) {
  // A size change clears the screen and repaints every cell, because cell positions no longer
  // match.
  const bool full = prev.width() != next.width() || prev.height() != next.height();
  std::string out;
  int cursor_x = -1;
  int cursor_y = -1;
  bool style_known = false;
  Style current;
  if (full) {
    // After the clear the terminal style is the default one, so that counts as known.
    out += "\x1b[0m\x1b[2J";
    current = Style{};
    style_known = true;
  }
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& cell = next.at(x, y);
      if (cell.is_continuation()) continue;
      bool changed = full || cell != prev.at(x, y);
      // An unchanged wide lead is redrawn when its tail changed, since writing the tail alone
      // would break the glyph.
      if (!changed && cell.width == 2 && x + 1 < next.width())
        changed = next.at(x + 1, y) != prev.at(x + 1, y);
      if (!changed) continue;
      // After a write the cursor sits cell.width columns further on, so consecutive changed cells
      // need no move.
      if (cursor_x != x || cursor_y != y) {
        out += "\x1b[" + std::to_string(y + 1) + ';' + std::to_string(x + 1) + 'H';
      }
      if (!style_known || cell.style != current) {
        std::string codes = full_sgr(cell.style, colors);
        // Different styles can print the same codes, for example colours under ColorSystem::none,
        // so the printed codes are compared.
        if (!style_known || codes != full_sgr(current, colors)) out += codes;
        current = cell.style;
        style_known = true;
      }
      out += cell.text;
      cursor_x = x + cell.width;
      cursor_y = y;
    }
  }
  // No change gives an empty string, so nothing is written for this frame.
  if (out.empty()) return out;
  return "\x1b[?2026h" + out + "\x1b[0m\x1b[?2026l";
}

}  // namespace korvel::tui
