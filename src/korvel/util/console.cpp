/*
 * Styled terminal text: a Text is a list of spans, each a string with a Style, which are split
 * into one Cell per character with its width in cells for wrapping and cutting, then turned into
 * SGR escape sequences suited to the detected colour system. Panels and grids are built on wrap
 * and fit_line as lists of lines that are exactly as wide as asked. Console settles the width and
 * the colour system once, at construction, from COLUMNS, the terminal size, NO_COLOR, TERM and
 * COLORTERM, and wraps printed text at that width.
 */
#include "korvel/util/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "korvel/util/utf8.hpp"

namespace korvel::util {
namespace {

// Byte length of the character at `i` and its width in cells; an invalid byte is one
// character of width 1.
std::size_t next_char(std::string_view s, std::size_t i, int& width) {
  const Utf8Char ch = utf8_decode_at(s, i);
  if (ch.code_point < 0x80) {
    // C0 controls and DEL take no cell, so a tab or newline adds nothing to a width.
    width = (ch.code_point < 0x20 || ch.code_point == 0x7f) ? 0 : 1;
  } else {
    // utf8proc gives 2 for wide East Asian characters and 0 for combining marks.
    width = ch.valid ? utf8proc_charwidth(static_cast<utf8proc_int32_t>(ch.code_point)) : 1;
  }
  return ch.length;
}

// One character with its style: the unit of wrapping and cutting.
struct Cell {
  // Views into the span's text; the cell is only valid while that span is unchanged.
  std::string_view bytes;
  const Style* style;
  int width;
  bool is_space() const { return bytes == " "; }
};

std::vector<Cell> to_cells(const std::vector<Span>& spans, std::size_t first, std::size_t last) {
  std::vector<Cell> cells;
  for (std::size_t k = first; k < last; ++k) {
    std::string_view text = spans[k].text;
    std::size_t i = 0;
    while (i < text.size()) {
      int width = 0;
      std::size_t n = next_char(text, i, width);
      // The view and the style pointer refer into `spans`, so the caller's spans must outlive the
      // cells.
      cells.push_back({text.substr(i, n), &spans[k].style, width});
      i += n;
    }
  }
  return cells;
}

Text from_cells(const std::vector<Cell>& cells, std::size_t begin, std::size_t end) {
  Text out;
  // Text::append merges neighbouring cells of equal style back into a single span.
  for (std::size_t i = begin; i < end; ++i) out.append(cells[i].bytes, *cells[i].style);
  return out;
}

int cells_width(const std::vector<Cell>& cells, std::size_t begin, std::size_t end) {
  int total = 0;
  for (std::size_t i = begin; i < end; ++i) total += cells[i].width;
  return total;
}

// Greedy word wrap of one hard line into lines of at most `width` cells. Example with width 5 and
// "ab cd ef": "ab " (3), "cd" brings it to 5, its space to 6, "ef" would overflow, so the line is
// flushed as "ab cd" and "ef" starts the next.
void wrap_line(const std::vector<Cell>& cells, int width, std::vector<Text>& out) {
  // A line that fits is kept as it is, trailing spaces included.
  if (cells_width(cells, 0, cells.size()) <= width) {
    out.push_back(from_cells(cells, 0, cells.size()));
    return;
  }
  std::vector<Cell> line;
  int line_width = 0;
  auto flush = [&] {
    while (!line.empty() && line.back().is_space()) line.pop_back();
    out.push_back(from_cells(line, 0, line.size()));
    line.clear();
    line_width = 0;
  };
  // Until the current line holds a word, nothing is flushed, so an over-long first word goes to
  // the splitting path instead of leaving an empty line behind.
  bool line_has_word = false;
  std::size_t i = 0;
  // Leading indentation stays with the first word.
  std::size_t word_start = 0;
  while (i < cells.size() && cells[i].is_space()) ++i;
  while (word_start < cells.size()) {
    std::size_t word_end = i;
    while (word_end < cells.size() && !cells[word_end].is_space()) ++word_end;
    std::size_t space_end = word_end;
    while (space_end < cells.size() && cells[space_end].is_space()) ++space_end;
    int word_width = cells_width(cells, word_start, word_end);
    if (line_has_word && line_width + word_width > width) {
      flush();
      line_has_word = false;
      // A wrapped line does not start with the spaces that preceded the word.
      while (word_start < word_end && cells[word_start].is_space()) ++word_start;
      word_width = cells_width(cells, word_start, word_end);
    }
    // A word wider than the whole width is split cell by cell, e.g. "abcdefg" at width 3 gives
    // "abc", "def", "g"; the `!line.empty()` test puts at least one cell on each line, so a 2-cell
    // character at width 1 still moves forward.
    if (word_width > width) {
      for (std::size_t k = word_start; k < word_end; ++k) {
        if (line_width + cells[k].width > width && !line.empty()) flush();
        line.push_back(cells[k]);
        line_width += cells[k].width;
      }
    } else {
      line.insert(line.end(), cells.begin() + static_cast<long>(word_start),
                  cells.begin() + static_cast<long>(word_end));
      line_width += word_width;
    }
    line_has_word = true;
    // Spaces after a word stay on the line even past the width; flush trims them if the line
    // breaks there.
    for (std::size_t k = word_end; k < space_end; ++k) {
      line.push_back(cells[k]);
      line_width += cells[k].width;
    }
    word_start = space_end;
    i = space_end;
  }
  // Also flushes when nothing was output yet, so each call adds at least one line.
  if (!line.empty() || out.empty()) flush();
}

// Spreads `total` over the entries in proportion to `ratios` (rounding up, earlier first).
std::vector<int> ratio_distribute(int total, const std::vector<int>& ratios) {
  long long total_ratio = 0;
  for (int r : ratios) total_ratio += r;
  int remaining = total;
  std::vector<int> out;
  for (int r : ratios) {
    int share = 0;
    if (total_ratio > 0) {
      // Each share is computed from what remains, which keeps the sum at `total`: 10 over ratios
      // 1,1,1 gives ceil(10/3)=4, then ceil(6/2)=3, then 3.
      share =
          static_cast<int>(std::ceil(static_cast<double>(r) * remaining / static_cast<double>(total_ratio)));
    } else {
      // With no ratio left, the first entry takes everything remaining and the rest get 0.
      share = remaining;
    }
    share = std::max(share, 0);
    out.push_back(share);
    total_ratio -= r;
    remaining -= share;
  }
  return out;
}

struct Rgb {
  int r, g, b;
};

// Maps an xterm palette index to RGB: 0–15 from the table, 16–231 as a 6×6×6 cube, 232–255 as a
// grey ramp from 8 to 238.
Rgb palette_rgb(int index) {
  static constexpr std::array<Rgb, 16> k_standard = {{{0, 0, 0},
                                                      {128, 0, 0},
                                                      {0, 128, 0},
                                                      {128, 128, 0},
                                                      {0, 0, 128},
                                                      {128, 0, 128},
                                                      {0, 128, 128},
                                                      {192, 192, 192},
                                                      {128, 128, 128},
                                                      {255, 0, 0},
                                                      {0, 255, 0},
                                                      {255, 255, 0},
                                                      {0, 0, 255},
                                                      {255, 0, 255},
                                                      {0, 255, 255},
                                                      {255, 255, 255}}};
  static constexpr std::array<int, 6> k_levels = {0, 95, 135, 175, 215, 255};
  if (index < 16) return k_standard[static_cast<std::size_t>(index)];
  if (index < 232) {
    int n = index - 16;
    // Example: 196 gives n=180, so levels 180/36=5, (180/6)%6=0 and 180%6=0, i.e. (255, 0, 0).
    return {k_levels[static_cast<std::size_t>(n / 36)], k_levels[static_cast<std::size_t>((n / 6) % 6)],
            k_levels[static_cast<std::size_t>(n % 6)]};
  }
  int level = 8 + 10 * (index - 232);
  return {level, level, level};
}

// Perceptual ("redmean") distance between two colours.
double colour_distance(Rgb a, Rgb b) {
  double mean_red = (a.r + b.r) / 2.0;
  double dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  // The red and blue terms are weighted by the mean red level; green always counts four times.
  return std::sqrt((2 + mean_red / 256) * dr * dr + 4 * dg * dg + (2 + (255 - mean_red) / 256) * db * db);
}

// Searches first..last inclusive; the strict `<` keeps the lowest index on a tie.
int nearest_in_range(Rgb target, int first, int last) {
  int best = first;
  double best_distance = 1e18;
  for (int i = first; i <= last; ++i) {
    double d = colour_distance(target, palette_rgb(i));
    if (d < best_distance) {
      best_distance = d;
      best = i;
    }
  }
  return best;
}

// Appends the codes for one colour, reduced to what `system` can show: RGB stays 24-bit only on
// truecolor, otherwise it becomes the nearest of 0–15 (standard) or of 16–255 (eight_bit); an
// indexed colour above 15 becomes the nearest of 0–15 on standard.
void append_color(std::string& codes, const Color& color, bool background, ColorSystem system) {
  if (!color.is_set()) return;
  // The separator is written before the colour's codes, after any attribute codes already present.
  if (!codes.empty()) codes += ';';
  int number = color.number();
  Color::Kind kind = color.kind();
  if (kind == Color::Kind::rgb && system == ColorSystem::truecolor) {
    codes += background ? "48;2;" : "38;2;";
    codes += std::to_string(color.red()) + ';' + std::to_string(color.green()) + ';' +
             std::to_string(color.blue());
    return;
  }
  if (kind == Color::Kind::rgb) {
    Rgb rgb{color.red(), color.green(), color.blue()};
    if (system == ColorSystem::standard) {
      kind = Color::Kind::standard;
      number = nearest_in_range(rgb, 0, 15);
    } else {
      kind = Color::Kind::indexed;
      number = nearest_xterm256(color.red(), color.green(), color.blue());
    }
  }
  if (kind == Color::Kind::indexed && system == ColorSystem::standard) {
    kind = Color::Kind::standard;
    number = number < 16 ? number : nearest_in_range(palette_rgb(number), 0, 15);
  }
  if (kind == Color::Kind::standard) {
    // Standard colours 0–7 map to 30–37 (40–47 for background) and 8–15 to 90–97 (100–107); bright
    // red (9) as foreground gives 91.
    int base = number < 8 ? (background ? 40 : 30) + number : (background ? 100 : 90) + number - 8;
    codes += std::to_string(base);
    return;
  }
  codes += background ? "48;5;" : "38;5;";
  codes += std::to_string(number);
}

// Only a run of decimal digits counts; anything else, "0", or a value over 100000 gives 0, which
// callers treat as unset.
int env_columns() {
  const char* columns = std::getenv("COLUMNS");
  if (columns == nullptr || *columns == '\0') return 0;
  int value = 0;
  for (const char* p = columns; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + (*p - '0');
    if (value > 100000) return 0;
  }
  return value;
}

int fd_columns(int fd) {
  winsize size{};
  // Gives 0 when the descriptor is not a terminal or reports no width.
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

}  // namespace

// Accepts "#rrggbb" in either case, the eight names and their "bright_" forms (standard 0–15),
// "color(n)" for n up to 255, and "grey"/"gray" with a named level; anything else gives nothing.
std::optional<Color> Color::parse(std::string_view spec) {
  if (spec.size() == 7 && spec[0] == '#') {
    int value[3];
    for (int k = 0; k < 3; ++k) {
      int byte = 0;
      for (int j = 1; j <= 2; ++j) {
        // The index is 2k+j, so the pairs are read from positions 1–2, 3–4 and 5–6.
        char c = spec[static_cast<std::size_t>(1 + 2 * k + j - 1)];
        int digit;
        if (c >= '0' && c <= '9') {
          digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
          digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
          digit = c - 'A' + 10;
        } else {
          return std::nullopt;
        }
        byte = byte * 16 + digit;
      }
      value[k] = byte;
    }
    return Color::rgb(value[0], value[1], value[2]);
  }
  static constexpr std::array<std::string_view, 8> k_names = {"black", "red",     "green", "yellow",
                                                              "blue",  "magenta", "cyan",  "white"};
  for (std::size_t i = 0; i < k_names.size(); ++i) {
    if (spec == k_names[i]) return Color::standard(static_cast<int>(i));
    if (spec.size() == 7 + k_names[i].size() && spec.substr(0, 7) == "bright_" &&
        spec.substr(7) == k_names[i]) {
      return Color::standard(static_cast<int>(i) + 8);
    }
  }
  // A size above 7 leaves at least one character between "color(" and ")".
  if (spec.size() > 7 && spec.substr(0, 6) == "color(" && spec.back() == ')') {
    std::string_view digits = spec.substr(6, spec.size() - 7);
    int n = 0;
    // At most three digits, so `n` cannot overflow before the 255 check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    // Numbers below 16 become standard colours, so "color(9)" equals "bright_red".
    return n < 16 ? Color::standard(n) : Color::indexed(n);
  }
  if (spec.size() > 4 && (spec.substr(0, 4) == "grey" || spec.substr(0, 4) == "gray")) {
    // The named steps of the xterm grey ramp (232..255).
    static constexpr std::array<std::string_view, 24> k_grey_levels = {
        "3",  "7",  "11", "15", "19", "23", "27", "30", "35", "39", "42", "46",
        "50", "54", "58", "62", "66", "70", "74", "78", "82", "85", "89", "93"};
    std::string_view level = spec.substr(4);
    for (std::size_t i = 0; i < k_grey_levels.size(); ++i) {
      if (level == k_grey_levels[i]) return Color::indexed(232 + static_cast<int>(i));
    }
    // The ends of the scale lie outside the ramp and map to black and white in the colour cube.
    if (level == "0") return Color::indexed(16);
    if (level == "100") return Color::indexed(231);
  }
  return std::nullopt;
}

std::string Color::hex() const {
  // Only RGB colours have a hex form; others give an empty string.
  if (m_kind != Kind::rgb) return {};
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out = "#";
  for (std::uint8_t v : {m_r, m_g, m_b}) {
    out += k_digits[v >> 4];
    out += k_digits[v & 15];
  }
  return out;
}

Text::Text(std::string text, Style style) {
  // An empty string adds no span, so an empty Text has no spans at all.
  if (!text.empty()) m_spans.push_back({std::move(text), style});
}

Text& Text::append(std::string_view text, Style style) {
  if (text.empty()) return *this;
  // Merging with the last span when styles match keeps texts built cell by cell or line by line
  // from fragmenting.
  if (!m_spans.empty() && m_spans.back().style == style) {
    m_spans.back().text.append(text);
  } else {
    m_spans.push_back({std::string(text), style});
  }
  return *this;
}

Text& Text::append(const Text& other) {
  for (const Span& span : other.m_spans) append(span.text, span.style);
  return *this;
}

Text& Text::stylize_under(Style base) {
  // `base` is the left operand, each span's own style the right one.
  for (Span& span : m_spans) span.style = base + span.style;
  return *this;
}

std::string Text::plain() const {
  std::string out;
  for (const Span& span : m_spans) out += span.text;
  return out;
}

// Newlines have width 0, so a multi-line text gives the width of its lines laid end to end, not
// its widest line.
int Text::cell_width() const {
  int total = 0;
  for (const Span& span : m_spans) total += util::cell_width(span.text);
  return total;
}

std::vector<Text> Text::lines() const {
  // Starts with one empty line: an empty Text gives one line, and "a\nb\n" gives "a", "b" and "".
  std::vector<Text> out(1);
  for (const Span& span : m_spans) {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = span.text.find('\n', start);
      if (nl == std::string::npos) {
        out.back().append(std::string_view(span.text).substr(start), span.style);
        break;
      }
      out.back().append(std::string_view(span.text).substr(start, nl - start), span.style);
      out.emplace_back();
      start = nl + 1;
    }
  }
  return out;
}

// Same measure as the cells used by wrapping and cutting.
int cell_width(std::string_view text) {
  int total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    int width = 0;
    i += next_char(text, i, width);
    total += width;
  }
  return total;
}

int nearest_xterm256(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Searches only the cube and grey ramp, never indexes 0–15.
  return nearest_in_range(Rgb{r, g, b}, 16, 255);
}

// Attributes come first in the order 1, 2, 3, 4, 7, then foreground, then background; bold on
// standard red gives "\x1b[1;31m". An empty result means the span is written without escapes.
std::string sgr(const Style& style, ColorSystem system) {
  if (system == ColorSystem::none || style.is_plain()) return {};
  std::string codes;
  auto flag = [&](bool on, const char* code) {
    if (!on) return;
    if (!codes.empty()) codes += ';';
    codes += code;
  };
  flag(style.bold, "1");
  flag(style.dim, "2");
  flag(style.italic, "3");
  flag(style.underline, "4");
  flag(style.reverse, "7");
  append_color(codes, style.fg, false, system);
  append_color(codes, style.bg, true, system);
  if (codes.empty()) return {};
  return "\x1b[" + codes + "m";
}

// Each styled span gets its own start code and a full reset after it, so no style carries into the
// next span or line.
std::string to_ansi(const Text& line, ColorSystem system) {
  std::string out;
  for (const Span& span : line.spans()) {
    std::string start = sgr(span.style, system);
    if (start.empty()) {
      out += span.text;
    } else {
      out += start;
      out += span.text;
      out += "\x1b[0m";
    }
  }
  return out;
}

std::string to_ansi(const std::vector<Text>& lines, ColorSystem system) {
  std::string out;
  for (const Text& line : lines) {
    out += to_ansi(line, system);
    // Every line, the last included, ends with a newline.
    out += '\n';
  }
  return out;
}

std::vector<Text> wrap(const Text& text, int width) {
  // At least one column, so the splitting in wrap_line always makes progress; an empty text still
  // gives one empty line.
  width = std::max(width, 1);
  std::vector<Text> out;
  for (const Text& line : text.lines()) {
    const auto& spans = line.spans();
    wrap_line(to_cells(spans, 0, spans.size()), width, out);
  }
  return out;
}

// Cuts or pads a line to exactly `width` cells: the first character that does not fit ends the
// line, narrow ones after it included, and the shortfall is filled with spaces in `pad_style`.
// Example at width 4: "abc漢" keeps "abc" and adds one space.
Text fit_line(const Text& line, int width, Style pad_style) {
  const auto& spans = line.spans();
  std::vector<Cell> cells = to_cells(spans, 0, spans.size());
  Text out;
  int used = 0;
  for (const Cell& cell : cells) {
    if (used + cell.width > width) {
      // A wide character that does not fit leaves its cell blank.
      break;
    }
    out.append(cell.bytes, *cell.style);
    used += cell.width;
  }
  if (used < width) out.append(std::string(static_cast<std::size_t>(width - used), ' '), pad_style);
  return out;
}

std::vector<Text> render_panel(const std::vector<Text>& content, int width, const PanelOptions& options) {
  const int pad_x = std::max(options.padding_x, 0);
  // Leaves room for both borders, the side padding and at least one content column.
  width = std::max(width, 2 + 2 * pad_x + 1);
  Text title;
  if (options.title) {
    title.append(" ").append(*options.title).append(" ");
    title.stylize_under(options.border_style);
  }
  int panel_width = width;
  // Fitting shrinks the panel to the widest content line plus padding and borders, or to the title
  // plus its four corner cells, but never past `width`; "hello" with padding 1 gives a 9-cell
  // panel.
  if (options.fit) {
    int widest = 0;
    for (const Text& block : content) {
      for (const Text& line : block.lines()) widest = std::max(widest, line.cell_width());
    }
    int needed = widest + 2 * pad_x + 2;
    if (options.title) needed = std::max(needed, title.cell_width() + 4);
    panel_width = std::min(width, std::max(needed, 2 * pad_x + 3));
  }
  const int inner = panel_width - 2 - 2 * pad_x;
  const Style& border = options.border_style;
  auto horizontal = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "─";
    return out;
  };

  std::vector<Text> out;
  Text top;
  // The title is drawn only when the panel is wider than 4, cut to what lies between "╭─" and
  // "─╮".
  if (options.title && panel_width > 4) {
    Text shown = fit_line(title, std::min(title.cell_width(), panel_width - 4));
    top.append("╭─", border).append(shown);
    // Dashes fill the rest, so the top line is exactly panel_width cells long.
    top.append(horizontal(panel_width - 4 - shown.cell_width()) + "─╮", border);
  } else {
    top.append("╭" + horizontal(panel_width - 2) + "╮", border);
  }
  out.push_back(std::move(top));

  const std::string side_pad(static_cast<std::size_t>(pad_x), ' ');
  auto body_line = [&](const Text& line) {
    Text row;
    row.append("│", border)
        .append(side_pad)
        .append(fit_line(line, inner))
        .append(side_pad)
        .append("│", border);
    out.push_back(std::move(row));
  };
  // Content is wrapped to `inner` and each row is cut or padded to it, so every row is panel_width
  // cells wide.
  for (int i = 0; i < options.padding_y; ++i) body_line(Text());
  for (const Text& block : content) {
    for (const Text& line : wrap(block, inner)) body_line(line);
  }
  for (int i = 0; i < options.padding_y; ++i) body_line(Text());
  out.push_back(Text("╰" + horizontal(panel_width - 2) + "╯", border));
  return out;
}

// Lays out rows as text columns: the count is the larger of the configured columns and the longest
// row, missing cells are empty, and every column except the last carries `padding` on its right.
std::vector<Text> render_grid(const std::vector<std::vector<Text>>& rows, int width,
                              const GridOptions& options) {
  std::size_t count = options.columns.size();
  for (const auto& row : rows) count = std::max(count, row.size());
  if (count == 0) return {};
  const int padding = std::max(options.padding, 0);
  auto column = [&](std::size_t i) { return i < options.columns.size() ? options.columns[i] : GridColumn{}; };
  auto pad_of = [&](std::size_t i) { return i + 1 < count ? padding : 0; };

  std::vector<int> widths(count, 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      for (const Text& line : row[i].lines()) widths[i] = std::max(widths[i], line.cell_width());
    }
  }
  // Each column is as wide as its widest line (at least 1 content cell) plus its padding.
  for (std::size_t i = 0; i < count; ++i) widths[i] = std::max(widths[i], 1) + pad_of(i);

  int total = 0;
  for (int w : widths) total += w;
  // Shrinking cuts the widest wrappable columns toward the next widest. Widths 20,10,5 at width 25
  // (excess 10) gives 10,10,5; with excess 12, the two 10s then lose 1 each for 9,9,5.
  if (total > width) {
    // Level the widest wrappable columns down until the grid fits.
    int excess = total - width;
    while (excess > 0) {
      int widest = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (!column(i).no_wrap && widths[i] - pad_of(i) > 1) widest = std::max(widest, widths[i]);
      }
      if (widest == 0) break;
      int second = 0;
      std::size_t at_widest = 0;
      for (std::size_t i = 0; i < count; ++i) {
        if (column(i).no_wrap || widths[i] - pad_of(i) <= 1) continue;
        if (widths[i] == widest) {
          ++at_widest;
        } else {
          second = std::max(second, widths[i]);
        }
      }
      // Splits the excess over the tied widest columns, rounding up so they shrink together, by at
      // least one cell per round.
      int step = std::max(1, std::min(widest - second, (excess + static_cast<int>(at_widest) - 1) /
                                                           static_cast<int>(at_widest)));
      for (std::size_t i = 0; i < count && excess > 0; ++i) {
        if (column(i).no_wrap || widths[i] != widest) continue;
        // A column never drops below one content cell.
        int cut = std::min({step, excess, widths[i] - pad_of(i) - 1});
        widths[i] -= cut;
        excess -= cut;
      }
    }
    // Last resort: shrink every column evenly.
    for (std::size_t i = 0; excess > 0; i = (i + 1) % count) {
      bool any = false;
      for (std::size_t k = 0; k < count; ++k) any = any || widths[k] - pad_of(k) > 1;
      if (!any) break;
      if (widths[i] - pad_of(i) > 1) {
        --widths[i];
        --excess;
      }
    }
  } else if (total < width && options.expand) {
    // Spare width goes out in proportion to the current widths, padding included.
    std::vector<int> extra = ratio_distribute(width - total, widths);
    for (std::size_t i = 0; i < count; ++i) widths[i] += extra[i];
  }

  std::vector<Text> out;
  for (const auto& row : rows) {
    std::vector<std::vector<Text>> cells(count);
    std::size_t height = 1;
    for (std::size_t i = 0; i < count; ++i) {
      int content_width = widths[i] - pad_of(i);
      // A copy, so styling the cell leaves the caller's rows untouched.
      Text cell = i < row.size() ? row[i] : Text();
      cell.stylize_under(column(i).style);
      // Cells in no_wrap columns keep their lines whole; fit_line then cuts them at the column
      // width.
      cells[i] = column(i).no_wrap ? cell.lines() : wrap(cell, content_width);
      height = std::max(height, cells[i].size());
    }
    // A row is as tall as its tallest cell; shorter cells get blank lines, and each line is padded
    // to the full column widths.
    for (std::size_t line = 0; line < height; ++line) {
      Text text;
      for (std::size_t i = 0; i < count; ++i) {
        Text part = line < cells[i].size() ? cells[i][line] : Text();
        text.append(fit_line(part, widths[i]));
      }
      out.push_back(std::move(text));
    }
  }
  return out;
}

// A null stream counts as not a terminal.
bool is_terminal(std::FILE* stream) { return stream != nullptr && ::isatty(::fileno(stream)) == 1; }

int terminal_width(std::FILE* stream) {
  // Prefers COLUMNS, then the stream's own terminal, then stdin, stdout and stderr, and falls back
  // to 80.
  if (int columns = env_columns(); columns > 0) return columns;
  if (stream != nullptr) {
    if (int columns = fd_columns(::fileno(stream)); columns > 0) return columns;
  }
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (int columns = fd_columns(fd); columns > 0) return columns;
  }
  return 80;
}

bool no_color_requested_by_env() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && *value != '\0';
}

ColorSystem detect_color_system(std::FILE* stream, bool no_color) {
  // Colour is off when requested, when NO_COLOR is non-empty, when the stream is not a terminal,
  // or when TERM is "dumb" or "unknown"; the standard system is never chosen here.
  if (no_color || no_color_requested_by_env() || !is_terminal(stream)) return ColorSystem::none;
  if (const char* term = std::getenv("TERM"); term != nullptr) {
    std::string_view name = term;
    if (name == "dumb" || name == "unknown") return ColorSystem::none;
  }
  const char* colorterm = std::getenv("COLORTERM");
  if (colorterm != nullptr) {
    std::string value = ascii_lower(colorterm);
    // COLORTERM is compared in lower case; any other value leaves 256 colours.
    if (value == "truecolor" || value == "24bit") return ColorSystem::truecolor;
  }
  return ColorSystem::eight_bit;
}

Console::Console(std::FILE* stream, bool no_color)
    : m_stream(stream), m_width(terminal_width(stream)), m_system(detect_color_system(stream, no_color)) {}

// Wraps at the console width before converting; print_lines writes its lines as they are.
std::string Console::render(const Text& text) const { return to_ansi(wrap(text, m_width), m_system); }

void Console::print(const Text& text) {
  std::string out = render(text);
  std::fwrite(out.data(), 1, out.size(), m_stream);
}

void Console::print_lines(const std::vector<Text>& lines) {
  std::string out = to_ansi(lines, m_system);
  std::fwrite(out.data(), 1, out.size(), m_stream);
}

// A bare newline, with no escape codes whatever the colour system.
void Console::print_blank() { std::fputc('\n', m_stream); }

}  // namespace korvel::util
