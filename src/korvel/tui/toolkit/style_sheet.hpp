#pragma once

// Widget looks: the box style every widget is drawn with, and style sheets in a small CSS subset
// that set it by selector.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/toolkit/cell_buffer.hpp"

namespace korvel::tui {

class Widget;

// A size along one axis. Sizes include padding and border (the box's outer size).
struct Dimension {
  enum class Kind : std::uint8_t { automatic, cells, fraction, percent };
  Kind kind = Kind::automatic;
  int value = 0;

  static constexpr Dimension automatic() { return {}; }
  static constexpr Dimension cells(int n) { return {Kind::cells, n}; }
  static constexpr Dimension fraction(int weight) { return {Kind::fraction, weight}; }
  static constexpr Dimension percent(int p) { return {Kind::percent, p}; }
  bool operator==(const Dimension&) const = default;
};

struct Edges {
  int top = 0;
  int right = 0;
  int bottom = 0;
  int left = 0;
  int horizontal() const { return left + right; }
  int vertical() const { return top + bottom; }
  bool operator==(const Edges&) const = default;
};

enum class Align : std::uint8_t { start, center, end };
enum class LayoutDirection : std::uint8_t { vertical, horizontal };

// Everything that decides how a widget is laid out and drawn.
struct BoxStyle {
  Style text;  // colours and attributes of the content; a set background fills the whole box
  BorderKind border = BorderKind::none;
  BorderSides border_sides = BorderSides::none();
  Color border_color;
  Style border_title;  // laid over the border style for the title
  Edges padding;
  Edges margin;
  Dimension width = Dimension::fraction(1);
  Dimension height = Dimension::automatic();
  std::optional<Dimension> min_width, max_width, min_height, max_height;
  Align text_align = Align::start;       // lines of text inside the content box
  Align content_align_x = Align::start;  // a widget's content block inside its box
  Align content_align_y = Align::start;
  Align align_x = Align::start;  // children inside a container
  Align align_y = Align::start;
  LayoutDirection layout = LayoutDirection::vertical;
  bool display = true;
  bool scrollbar_gutter = false;  // keep a column for the scrollbar even when not needed
  bool operator==(const BoxStyle&) const = default;

  // Cells taken by the border on each side.
  Edges border_edges() const;
};

// One declaration, parsed and ready to apply ("padding: 0 1" -> sets BoxStyle::padding).
struct Declaration {
  std::string property;
  std::string value;
};

// Applies declarations in order; later ones win. Unknown properties and values that do not
// parse are skipped (the parser reports them).
void apply_declarations(BoxStyle& style, const std::vector<Declaration>& declarations);
// Parses "name: value; name: value" into declarations. Errors name the property and the value.
std::vector<Declaration> parse_declarations(std::string_view text,
                                            std::vector<std::string>* errors = nullptr);

// A colour value: "#rrggbb", a semantic token of the shared palette written "$ui.surface.1",
// "$ui-surface-1" or bare "ui.surface.1", a standard colour name ("red", "bright_cyan"),
// "transparent"/"none" (unset) or "color(N)".
std::optional<Color> parse_style_color(std::string_view value);

// A compound selector: optional type name, id, classes and pseudo-classes (":focus",
// ":hover", ":disabled", ":focus-within"), e.g. "Button.button-primary:focus".
struct SimpleSelector {
  std::string type;  // empty or "*" matches any type
  std::string id;
  std::vector<std::string> classes;
  std::vector<std::string> pseudo;
};
// Compound selectors joined by descendant (" ") or child (">") combinators.
struct Selector {
  std::vector<SimpleSelector> parts;
  std::vector<char> combinators;  // between parts[i] and parts[i + 1]: ' ' or '>'
  // (ids, classes and pseudo-classes, types), compared in that order.
  std::array<int, 3> specificity() const;
  std::string text;
};

struct StyleRule {
  Selector selector;
  std::vector<Declaration> declarations;
  int order = 0;  // position in the sheet
};

// A parsed style sheet: rules of "selector, selector { property: value; ... }" with /* */
// comments. Variables may be declared at the top level ("$accent: #c973d9;") and used as values.
// A rule that cannot be parsed is skipped and reported; the rest of the sheet still applies.
class StyleSheet {
 public:
  // Parses `text`; `source` names the file in error messages ("app.tcss:12: ...").
  static StyleSheet parse(std::string_view text, std::string_view source = "style sheet");

  const std::vector<StyleRule>& rules() const { return m_rules; }
  const std::vector<std::string>& errors() const { return m_errors; }
  void append(const StyleSheet& other);

 private:
  std::vector<StyleRule> m_rules;
  std::vector<std::string> m_errors;
};

// Whether `selector` matches `widget` (walking its ancestors for combinators). `part` names a
// component part of the widget ("input--placeholder"), matched as a child of the widget that has
// only that class.
bool selector_matches(const Selector& selector, const Widget& widget, std::string_view part = {});

// The toolkit's own look of every widget kind, in the same syntax, using the palette's tokens.
// Applied under the application's sheets.
const StyleSheet& default_style_sheet();

}  // namespace korvel::tui
