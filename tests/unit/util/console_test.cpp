/*
 * Tests the terminal text layer: SGR escape encoding per colour system, xterm-256 matching, colour
 * parsing, ANSI rendering of styled Text, cell widths, wrapping, panel and grid layout, and
 * Console output. Terminal detection runs against a real pseudo-terminal, with ScopedEnv setting
 * each environment variable per case. Most layout checks go through plain_lines, so styling stays
 * out of the comparison.
 */
#include "korvel/util/console.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "korvel/util/palette.hpp"

namespace korvel::util {
namespace {

std::vector<std::string> plain_lines(const std::vector<Text>& lines) {
  std::vector<std::string> out;
  for (const Text& line : lines) out.push_back(line.plain());
  return out;
}

TEST(Sgr, EncodesAttributesAndColoursPerColourSystem) {
  const Style bold_cyan = Style::bolded(colors::cyan);
  const Style rgb = Style::foreground(Color::rgb(0x67, 0x91, 0xe0));
  Style dim_grey = Style::foreground(colors::grey35);
  // The factory sets only the foreground, so dim is added afterwards; its code 2 comes before the
  // colour in the expected 2;38;5;240.
  dim_grey.dim = true;
  Style on_red = Style::foreground(Color::rgb(0x23, 0x27, 0x2e));
  on_red.bg = Color::rgb(0xe6, 0x69, 0x5b);
  struct Case {
    Style style;
    ColorSystem system;
    std::string expected;
  };
  // Attributes come first and colours follow, all joined by ';' in one sequence. A plain style and
  // ColorSystem::none both give an empty string. On eight_bit an RGB colour is reduced to its
  // nearest palette index (68 here), and standard index 12 lands in the bright range as 90 + (12 -
  // 8) = 94.
  const Case cases[] = {
      {bold_cyan, ColorSystem::eight_bit, "\x1b[1;36m"},
      {bold_cyan, ColorSystem::truecolor, "\x1b[1;36m"},
      {bold_cyan, ColorSystem::none, ""},
      {Style{}, ColorSystem::truecolor, ""},
      {rgb, ColorSystem::truecolor, "\x1b[38;2;103;145;224m"},
      {rgb, ColorSystem::eight_bit, "\x1b[38;5;68m"},
      {rgb, ColorSystem::none, ""},
      {dim_grey, ColorSystem::eight_bit, "\x1b[2;38;5;240m"},
      {on_red, ColorSystem::truecolor, "\x1b[38;2;35;39;46;48;2;230;105;91m"},
      {Style::foreground(Color::standard(12)), ColorSystem::eight_bit, "\x1b[94m"},
      {Style::dimmed(), ColorSystem::none, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sgr(c.style, c.system), c.expected);
}

TEST(NearestXterm256, PicksCubeOrGreyRamp) {
  struct Case {
    int r, g, b, index;
  };
  // The expected indexes follow the xterm layout: a cube 16 + 36r + 6g + b over steps 0, 95, 135,
  // 175, 215, 255, and a grey ramp 232 + k for levels 8 + 10k. So 0x5f, 0x87, 0xd7 sit on steps 1,
  // 2, 4, giving 16 + 36 + 12 + 4 = 68, while 0x58 = 88 = 8 + 10·8 is grey 240.
  const Case cases[] = {
      {0, 0, 0, 16},           {255, 255, 255, 231},   {255, 0, 0, 196},       {0x58, 0x58, 0x58, 240},
      {0x80, 0x80, 0x80, 244}, {0x5f, 0x87, 0xd7, 68}, {0x2f, 0xb1, 0x70, 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_xterm256(static_cast<std::uint8_t>(c.r), static_cast<std::uint8_t>(c.g),
                               static_cast<std::uint8_t>(c.b)),
              c.index)
        << c.r << "," << c.g << "," << c.b;
  }
}

TEST(ColorParse, AcceptsHexNamesAndPaletteIndexes) {
  EXPECT_EQ(Color::parse("#2A2A2A"), Color::rgb(0x2a, 0x2a, 0x2a));
  EXPECT_EQ(Color::parse("#6791e0")->hex(), "#6791e0");
  EXPECT_EQ(Color::parse("cyan"), colors::cyan);
  EXPECT_EQ(Color::parse("bright_red"), Color::standard(9));
  EXPECT_EQ(Color::parse("grey35"), Color::indexed(240));
  EXPECT_EQ(Color::parse("gray35"), Color::indexed(240));
  EXPECT_EQ(Color::parse("color(200)"), Color::indexed(200));
  // parse reports failure as an empty optional rather than by throwing; the rejects cover an empty
  // string, a short or non-hex code, an unknown name, an index past 255, a grey name that does not
  // exist and an empty color().
  for (const char* bad : {"", "#12345", "#12345g", "purple-ish", "color(256)", "grey36", "color()"}) {
    EXPECT_FALSE(Color::parse(bad).has_value()) << bad;
  }
}

TEST(ToAnsi, WritesTextLiterallyAndClosesEachStyledSpan) {
  Text line;
  // The bracket markup in the tail is ordinary text and is written unchanged, not read as styling.
  line.append("E001", Style::foreground(colors::red)).append(": Type 'int[]' is [bold]not[/bold] known");
  // Only the styled span is opened with a code and closed with the reset \x1b[0m; the unstyled
  // tail has no codes.
  EXPECT_EQ(to_ansi(line, ColorSystem::eight_bit),
            "\x1b[31mE001\x1b[0m: Type 'int[]' is [bold]not[/bold] known");
  EXPECT_EQ(to_ansi(line, ColorSystem::none), "E001: Type 'int[]' is [bold]not[/bold] known");
  EXPECT_EQ(to_ansi(std::vector<Text>{Text("a"), Text()}, ColorSystem::none), "a\n\n");
}

TEST(CellWidth, CountsWideAndCombiningCharacters) {
  // Width is counted in terminal cells, not bytes: "Straße" is 7 bytes but 6 cells, each ideograph
  // takes 2 cells, a combining accent adds nothing to its base letter, and each box-drawing
  // character takes one.
  EXPECT_EQ(cell_width("abc"), 3);
  EXPECT_EQ(cell_width("Straße"), 6);
  EXPECT_EQ(cell_width("表格"), 4);
  EXPECT_EQ(cell_width("e\u0301"), 1);
  EXPECT_EQ(cell_width("╭─╮"), 3);
  EXPECT_EQ(cell_width("\xff"), 1);  // an invalid byte still takes a cell
}

TEST(Wrap, BreaksAtSpacesFoldsLongWordsKeepsNewlines) {
  struct Case {
    std::string text;
    int width;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"short", 10, {"short"}},
      {"", 10, {""}},
      {"alpha beta gamma", 10, {"alpha beta", "gamma"}},
      {"alpha  beta", 6, {"alpha", "beta"}},
      {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"ab abcdefghijkl", 5, {"ab", "abcde", "fghij", "kl"}},
      {"one\ntwo three", 5, {"one", "two", "three"}},
      {"  indented text here", 10, {"  indented", "text here"}},
      {"表格表格表格", 5, {"表格", "表格", "表格"}},
      {"x", 0, {"x"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plain_lines(wrap(Text(c.text), c.width)), c.expected) << c.text;
  }
}

TEST(Wrap, KeepsStylesAcrossBreaks) {
  Text text;
  text.append("bold words", Style::bolded()).append(" plain tail");
  std::vector<Text> lines = wrap(text, 10);
  ASSERT_EQ(lines.size(), 2u);
  // Styles follow the characters across the break: the first line holds only the bold span, the
  // second only the plain one.
  EXPECT_EQ(lines[0].spans(), (std::vector<Span>{{"bold words", Style::bolded()}}));
  EXPECT_EQ(lines[1].spans(), (std::vector<Span>{{"plain tail", Style{}}}));
}

// Spaces and newlines are the only characters wrapping may drop or add, so what remains must match
// the original.
std::string without_spaces(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

TEST(Wrap, EveryWidthKeepsLinesWithinWidthAndLosesNoCharacters) {
  const std::string texts[] = {
      "Type 'int[]' is not present in tech.ref.Type (sheet columns, row 12, column Type)",
      "  indented and a verylongidentifierwithoutanyspaces_at_all here",
      "表格 Straße e\u0301 — dash-separated words\nsecond line",
  };
  for (const std::string& text : texts) {
    for (int width = 1; width <= 40; ++width) {
      std::string joined;
      for (const Text& line : wrap(Text(text), width)) {
        // a wide character alone on a one-cell line is the only overflow allowed
        EXPECT_LE(line.cell_width(), std::max(width, 2)) << text << " @" << width;
        joined += line.plain();
      }
      EXPECT_EQ(without_spaces(joined), without_spaces(text)) << width;
    }
  }
}

TEST(RenderPanel, EveryLineHasThePanelWidth) {
  PanelOptions options;
  options.title = Text("Options");
  // Border, padding and wrapped body must add up to exactly the requested width, even at 5 cells.
  for (int width = 5; width <= 40; ++width) {
    for (const Text& line : render_panel({Text("one two three four five six")}, width, options)) {
      EXPECT_EQ(line.cell_width(), width) << line.plain();
    }
  }
  GridOptions grid;
  // The first column, given true, is kept whole and only the second wraps, so "--format" (8 cells)
  // plus its 2-cell gap makes the 10 cells a line may reach.
  grid.columns = {GridColumn{Style{}, true}, GridColumn{}};
  for (int width = 1; width <= 40; ++width) {
    for (const Text& line :
         render_grid({{Text("--format"), Text("Output format for diagnostics")}}, width, grid)) {
      EXPECT_LE(line.cell_width(), std::max(width, 10)) << width;  // the unwrappable column may overflow
    }
  }
}

TEST(RenderPanel, DrawsRoundedBoxWithTitle) {
  PanelOptions options;
  options.title = Text("Options");
  // At width 16 the two borders and one padding cell per side leave 12 cells, so "one two three"
  // (13 cells) breaks before "three", and short lines are padded up to the right border.
  std::vector<std::string> lines = plain_lines(render_panel({Text("one two three")}, 16, options));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "╭─ Options ────╮",
                       "│ one two      │",
                       "│ three        │",
                       "╰──────────────╯",
                   }));
}

TEST(RenderPanel, FitsToContentWithPadding) {
  PanelOptions options;
  // fit sizes the panel to its widest line rather than the 80 given: "korvel v1" is 9 cells, plus
  // 2 padding cells per side makes 13 inside and 15 with the borders.
  options.fit = true;
  options.padding_x = 2;
  Text body("korvel v1\nCLI/TUI");
  std::vector<std::string> lines = plain_lines(render_panel({body}, 80, options));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "╭─────────────╮",
                       "│  korvel v1  │",
                       "│  CLI/TUI    │",
                       "╰─────────────╯",
                   }));
}

TEST(RenderPanel, BorderStyleLiesUnderTheTitle) {
  PanelOptions options;
  options.title = Text("T", Style::dimmed());
  options.border_style = Style::foreground(colors::grey35);
  std::vector<Text> lines = render_panel({Text("x")}, 10, options);
  Style dim_grey = Style::foreground(colors::grey35);
  dim_grey.dim = true;
  // The second span holds the title; its style merges the border's grey foreground with the
  // title's own dim.
  EXPECT_EQ(lines[0].spans()[1], (Span{"T", dim_grey}));
  EXPECT_EQ(to_ansi(lines[1], ColorSystem::eight_bit),
            "\x1b[38;5;240m│\x1b[0m x      \x1b[38;5;240m│\x1b[0m");
}

TEST(RenderGrid, SharesSpareWidthAndWrapsTheWrappableColumn) {
  GridOptions options;
  options.columns = {GridColumn{Style::bolded(), true}, GridColumn{}};
  // 2 + 2 and 4 cells wide: 8 cells of 16 spare, shared 4:4.
  std::vector<std::string> expanded =
      plain_lines(render_grid({{Text("-h"), Text("help")}, {Text("-v"), Text("vers")}}, 16, options));
  EXPECT_EQ(expanded, (std::vector<std::string>{"-h      help    ", "-v      vers    "}));

  std::vector<std::string> wrapped =
      plain_lines(render_grid({{Text("--format"), Text("Output format for diagnostics")}}, 24, options));
  EXPECT_EQ(wrapped, (std::vector<std::string>{"--format  Output format ", "          for           ",
                                               "          diagnostics   "}));

  // Without expand, columns keep their natural widths joined by the 2-cell gap, and the line is
  // not padded out to 40.
  options.expand = false;
  EXPECT_EQ(plain_lines(render_grid({{Text("a"), Text("b")}}, 40, options)),
            (std::vector<std::string>{"a  b"}));
}

TEST(RenderGrid, ColumnStyleLiesUnderCells) {
  GridOptions options;
  options.columns = {GridColumn{Style::bolded(colors::cyan), true}};
  options.expand = false;
  std::vector<Text> lines = render_grid({{Text("x")}}, 10, options);
  EXPECT_EQ(to_ansi(lines[0], ColorSystem::eight_bit), "\x1b[1;36mx\x1b[0m");
}

TEST(Console, RendersWrappedTextWithoutCodesWhenColourless) {
  Console console(stdout, 12, ColorSystem::none);
  Text text("Validation failed: 1 error(s) found:", style_for_severity("error"));
  // Codes are left out although the text carries the error style. "Validation failed:" is 18 cells
  // and cannot fit 12, so the line breaks after "Validation", and each output line ends with a
  // newline.
  EXPECT_EQ(console.render(text), "Validation\nfailed: 1\nerror(s)\nfound:\n");
}

// Sets an environment variable for the lifetime of the object, restoring the old value.
class ScopedEnv {
 public:
  // The old value is saved before the change so the destructor can restore it, and a null value
  // unsets the variable. m_name keeps the pointer, not a copy, so the name must outlive the
  // object, as string literals do.
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(TerminalDetection, ColourDepthAndWidthOfAPseudoTerminal) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_col = 123;
  size.ws_row = 40;
  // openpty gives a real terminal with its window size set to 123 columns; the tmpfile serves as
  // the non-terminal.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &size), 0);
  std::FILE* tty = ::fdopen(slave, "w");
  ASSERT_NE(tty, nullptr);
  std::FILE* file = std::tmpfile();

  struct Case {
    const char* no_color_env;
    const char* colorterm;
    const char* term;
    bool no_color_flag;
    ColorSystem tty_system;
  };
  // The flag, a non-empty NO_COLOR or TERM=dumb give none; COLORTERM of truecolor or 24bit gives
  // truecolor; otherwise the result is 256 colours. The file gets none in every case.
  const Case cases[] = {
      {nullptr, nullptr, "xterm-256color", false, ColorSystem::eight_bit},
      {nullptr, "truecolor", "xterm", false, ColorSystem::truecolor},
      {nullptr, "24bit", nullptr, false, ColorSystem::truecolor},
      {nullptr, "yes", "xterm", false, ColorSystem::eight_bit},
      {"1", "truecolor", "xterm", false, ColorSystem::none},
      {"", nullptr, "xterm", false, ColorSystem::eight_bit},  // an empty NO_COLOR does not count
      {nullptr, "truecolor", "xterm", true, ColorSystem::none},
      {nullptr, "truecolor", "dumb", false, ColorSystem::none},
  };
  for (const Case& c : cases) {
    // All three variables are set or unset for each case, so nothing carries over from the
    // previous case or the host environment.
    ScopedEnv no_color("NO_COLOR", c.no_color_env);
    ScopedEnv colorterm("COLORTERM", c.colorterm);
    ScopedEnv term("TERM", c.term);
    EXPECT_EQ(detect_color_system(tty, c.no_color_flag), c.tty_system);
    EXPECT_EQ(detect_color_system(file, c.no_color_flag), ColorSystem::none);
  }
  EXPECT_TRUE(is_terminal(tty));
  EXPECT_FALSE(is_terminal(file));
  {
    ScopedEnv columns("COLUMNS", nullptr);
    EXPECT_EQ(terminal_width(tty), 123);
  }
  // Empty, non-numeric, zero or negative COLUMNS values are ignored in favour of the window size.
  for (const char* bad : {"", "abc", "0", "-5"}) {
    ScopedEnv columns("COLUMNS", bad);
    EXPECT_EQ(terminal_width(tty), 123) << bad;
  }
  {
    // A valid COLUMNS overrides the window size, and it also gives the file a width.
    ScopedEnv columns("COLUMNS", "57");
    EXPECT_EQ(terminal_width(tty), 57);
    EXPECT_EQ(terminal_width(file), 57);
  }
  std::fclose(file);
  std::fclose(tty);
  ::close(master);
}

TEST(Palette, TokensAndCliStyles) {
  // An unknown token gives an empty string rather than an error.
  EXPECT_EQ(token_hex("ui.bg"), "#23272e");
  EXPECT_EQ(token_hex("text.placeholder"), "#2A2A2A");
  EXPECT_EQ(token_hex("status.warn.bg"), FOOTER_HOTKEY_COLOR);
  EXPECT_EQ(token_hex("nope"), "");
  EXPECT_EQ(token_color("ui.focus.ring"), Color::rgb(0x29, 0x77, 0xff));
  EXPECT_EQ(std::size(TOKENS), 20u);

  struct Case {
    const char* severity;
    const char* token;
  };
  // Unknown and empty severities, "fatal" included, fall back to the primary text colour.
  const Case cases[] = {{"error", "status.error.bg"}, {"warning", "status.warn.bg"},
                        {"info", "status.info.bg"},   {"fatal", "text.primary"},
                        {"", "text.primary"},         {"default", "text.primary"}};
  for (const Case& c : cases) {
    EXPECT_EQ(style_for_severity(c.severity), Style::foreground(token_color(c.token))) << c.severity;
  }
  EXPECT_EQ(cli_style("heading.error"), Style::bolded(token_color("status.error.bg")));
  EXPECT_EQ(cli_style("count.accent"), Style::foreground(token_color("text.accent")));
  EXPECT_EQ(cli_style("status.success"), Style::foreground(token_color("status.ok.bg")));
  EXPECT_TRUE(cli_style("missing").is_plain());
}

}  // namespace
}  // namespace korvel::util
