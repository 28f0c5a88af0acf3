#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

// A foreground or background colour: unset, one of the 16 standard terminal colours, an index
// of the xterm 256-colour palette, or 24-bit RGB.
class Color {
 public:
  enum class Kind : std::uint8_t { none, standard, indexed, rgb };

  constexpr Color() = default;
  static constexpr Color standard(int number) { return Color(Kind::standard, number, 0, 0, 0); }
  static constexpr Color indexed(int number) { return Color(Kind::indexed, number, 0, 0, 0); }
  static constexpr Color rgb(int r, int g, int b) { return Color(Kind::rgb, 0, r, g, b); }
  // "#rrggbb" (either case), a standard colour name ("blue", "bright_cyan"), "greyNN"/"grayNN"
  // of the 256-colour palette or "color(N)". Nothing for anything else.
  static std::optional<Color> parse(std::string_view spec);

  constexpr Kind kind() const { return m_kind; }
  constexpr bool is_set() const { return m_kind != Kind::none; }
  constexpr int number() const { return m_number; }
  constexpr std::uint8_t red() const { return m_r; }
  constexpr std::uint8_t green() const { return m_g; }
  constexpr std::uint8_t blue() const { return m_b; }
  // "#rrggbb" of an RGB colour (lower case); empty for other kinds.
  std::string hex() const;

  constexpr bool operator==(const Color&) const = default;

 private:
  constexpr Color(Kind kind, int number, int r, int g, int b)
      : m_kind(kind),
        m_number(static_cast<std::uint8_t>(number)),
        m_r(static_cast<std::uint8_t>(r)),
        m_g(static_cast<std::uint8_t>(g)),
        m_b(static_cast<std::uint8_t>(b)) {}

  Kind m_kind = Kind::none;
  std::uint8_t m_number = 0;
  std::uint8_t m_r = 0, m_g = 0, m_b = 0;
};

// Text attributes. Combining with `+` lays the right-hand style over the left-hand one: its set
// colours replace, its attributes add.
struct Style {
  Color fg;
  Color bg;
  bool bold = false;
  bool dim = false;
  bool italic = false;
  bool underline = false;
  bool reverse = false;

  constexpr bool is_plain() const {
    return !fg.is_set() && !bg.is_set() && !bold && !dim && !italic && !underline && !reverse;
  }
  constexpr Style operator+(const Style& over) const {
    Style out = *this;
    if (over.fg.is_set()) out.fg = over.fg;
    if (over.bg.is_set()) out.bg = over.bg;
    out.bold = bold || over.bold;
    out.dim = dim || over.dim;
    out.italic = italic || over.italic;
    out.underline = underline || over.underline;
    out.reverse = reverse || over.reverse;
    return out;
  }
  constexpr bool operator==(const Style&) const = default;

  static constexpr Style foreground(Color color) {
    Style style;
    style.fg = color;
    return style;
  }
  static constexpr Style bolded(Color color = {}) {
    Style style;
    style.fg = color;
    style.bold = true;
    return style;
  }
  static constexpr Style dimmed() {
    Style style;
    style.dim = true;
    return style;
  }
};

// Standard colours by their conventional names.
namespace colors {
inline constexpr Color black = Color::standard(0);
inline constexpr Color red = Color::standard(1);
inline constexpr Color green = Color::standard(2);
inline constexpr Color yellow = Color::standard(3);
inline constexpr Color blue = Color::standard(4);
inline constexpr Color magenta = Color::standard(5);
inline constexpr Color cyan = Color::standard(6);
inline constexpr Color white = Color::standard(7);
inline constexpr Color grey35 = Color::indexed(240);
}  // namespace colors

// How many colours the output may use; `none` writes no escape codes at all.
enum class ColorSystem { none, standard, eight_bit, truecolor };

// A run of text in one style. Text is always literal: nothing in it is read as markup.
struct Span {
  std::string text;
  Style style;
  bool operator==(const Span&) const = default;
};

// Styled text: a list of spans. May hold "\n"; `lines()` splits there.
class Text {
 public:
  Text() = default;
  Text(std::string text, Style style = {});  // NOLINT: plain text converts implicitly
  Text(const char* text, Style style = {}) : Text(std::string(text), style) {}

  Text& append(std::string_view text, Style style = {});
  Text& append(const char* text, Style style = {}) { return append(std::string_view(text), style); }
  Text& append(const std::string& text, Style style = {}) { return append(std::string_view(text), style); }
  Text& append(const Text& other);
  // Lays `base` under every span (a span's own colours and attributes win).
  Text& stylize_under(Style base);

  const std::vector<Span>& spans() const { return m_spans; }
  bool empty() const { return m_spans.empty(); }
  std::string plain() const;
  // Terminal cells taken by the text (wide characters count 2, combining marks 0).
  int cell_width() const;
  std::vector<Text> lines() const;

  bool operator==(const Text&) const = default;

 private:
  std::vector<Span> m_spans;
};

// Terminal cells taken by UTF-8 text (no newlines expected).
int cell_width(std::string_view text);

// The SGR escape that switches to `style` ("\x1b[1;36m"); empty for a plain style or `none`.
std::string sgr(const Style& style, ColorSystem system);
// One line of text with escapes; each styled span is closed with "\x1b[0m".
std::string to_ansi(const Text& line, ColorSystem system);
// Lines joined, each followed by "\n".
std::string to_ansi(const std::vector<Text>& lines, ColorSystem system);
// Nearest xterm-256 palette index of an RGB colour.
int nearest_xterm256(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Word-wraps at `width` cells: breaks at spaces (dropping the spaces at the break), folds
// words longer than the width, keeps "\n" breaks and leading indentation. Always at least one
// line.
std::vector<Text> wrap(const Text& text, int width);
// `line` cut or padded with spaces to exactly `width` cells; padding takes `pad_style`.
Text fit_line(const Text& line, int width, Style pad_style = {});

// A box with rounded corners around `content`, optionally with a left-aligned title in the
// top border.
struct PanelOptions {
  std::optional<Text> title;  // shown as " {title} "; the border style lies under it
  Style border_style;
  int padding_x = 1;  // columns of space inside each side border
  int padding_y = 0;  // empty lines above and below the content
  bool fit = false;   // as narrow as the content allows, else the whole `width`
};
// `content` is wrapped to the inner width. Returns the panel's lines.
std::vector<Text> render_panel(const std::vector<Text>& content, int width, const PanelOptions& options = {});

// A grid of columns without borders. Column widths follow the widest cell; when the grid
// expands to `width`, spare cells are shared in proportion to the widths; when it is too wide
// the wrappable columns shrink and their cells wrap.
struct GridColumn {
  Style style;           // laid under the cells of the column
  bool no_wrap = false;  // never wrapped (cut only if nothing else can give)
};
struct GridOptions {
  std::vector<GridColumn> columns;
  int padding = 2;  // spaces between columns
  bool expand = true;
};
std::vector<Text> render_grid(const std::vector<std::vector<Text>>& rows, int width,
                              const GridOptions& options);

// Terminal queries.
bool is_terminal(std::FILE* stream);
// Columns for output to `stream`: COLUMNS when it is a positive number, else the size of the
// first standard stream that is a terminal, else 80.
int terminal_width(std::FILE* stream);
// Colour depth for `stream`: none when it is not a terminal, when `no_color` is set, when
// NO_COLOR is set and not empty or when TERM is "dumb" or "unknown"; truecolor when COLORTERM is "truecolor"
// or "24bit"; 256 colours otherwise.
ColorSystem detect_color_system(std::FILE* stream, bool no_color);
// True when the NO_COLOR environment variable is set and not empty.
bool no_color_requested_by_env();

// A stream with its terminal properties, for styled output.
class Console {
 public:
  explicit Console(std::FILE* stream, bool no_color = false);
  Console(std::FILE* stream, int width, ColorSystem system)
      : m_stream(stream), m_width(width), m_system(system) {}

  std::FILE* stream() const { return m_stream; }
  int width() const { return m_width; }
  ColorSystem color_system() const { return m_system; }

  // Wraps `text` at the console width and writes it, ending with a newline.
  void print(const Text& text);
  // Writes lines as they are (already laid out), each followed by a newline.
  void print_lines(const std::vector<Text>& lines);
  void print_blank();
  // Rendered form of print() without writing it.
  std::string render(const Text& text) const;

 private:
  std::FILE* m_stream;
  int m_width;
  ColorSystem m_system;
};

}  // namespace korvel::util
