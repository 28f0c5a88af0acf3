/*
 * Turns a CSS-like style sheet text into ordered rules and applies their declarations to a
 * `BoxStyle`, and decides which rules reach a widget or one of its named parts.
 * `StyleSheet::parse` strips comments, records `$name: value;` variables, and splits each `{}`
 * block into comma-separated selectors, each sharing the block's declarations. Declarations are
 * checked by `apply_one` against a scratch style, so bad ones are reported with "source:line" and
 * dropped. `apply_declarations` later applies each one to a copy and keeps it only if it applied.
 * `selector_matches` tests the rightmost simple selector, then walks up parents as the combinators
 * require.
 */
#include "korvel/tui/toolkit/style_sheet.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "korvel/tui/toolkit/widget.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui {

namespace {

// Each `char` is cast to `unsigned char` before `std::isspace`, because a negative `char` value is
// undefined behaviour there.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Splits on runs of whitespace, so blank or empty text gives an empty vector. The views point into
// `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The whole text must be one decimal integer: "12px" fails because `ptr` stops at 'p', and empty
// text fails. A value out of `int` range also gives nullopt.
std::optional<int> parse_int(std::string_view text) {
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Accepts "auto", a number with a suffix, or a bare number of cells. The "vw", "vh", "w" and "h"
// suffixes all become percent, so "50vh" is percent 50. A suffix that fails to parse falls through
// to the next test, so "50vw" reaches the "vw" case even though it also ends in "w". Only bare
// cells reject negatives, so "-3" gives nullopt.
std::optional<Dimension> parse_dimension(std::string_view text) {
  if (text == "auto") return Dimension::automatic();
  auto with_suffix = [&](std::string_view suffix) -> std::optional<int> {
    if (!text.ends_with(suffix)) return std::nullopt;
    return parse_int(text.substr(0, text.size() - suffix.size()));
  };
  if (auto v = with_suffix("fr")) return Dimension::fraction(*v);
  if (auto v = with_suffix("%")) return Dimension::percent(*v);
  if (auto v = with_suffix("vw")) return Dimension::percent(*v);
  if (auto v = with_suffix("vh")) return Dimension::percent(*v);
  if (auto v = with_suffix("w")) return Dimension::percent(*v);
  if (auto v = with_suffix("h")) return Dimension::percent(*v);
  if (auto v = parse_int(text)) {
    if (*v >= 0) return Dimension::cells(*v);
  }
  return std::nullopt;
}

// Uses the CSS shorthand order top, right, bottom, left. Two values mean vertical then horizontal:
// "0 2" gives top 0, right 2, bottom 0, left 2. Zero or three values, or any negative or
// non-numeric word, give nullopt.
std::optional<Edges> parse_edges(std::string_view text) {
  std::vector<int> values;
  for (std::string_view w : words(text)) {
    auto v = parse_int(w);
    if (!v || *v < 0) return std::nullopt;
    values.push_back(*v);
  }
  switch (values.size()) {
    case 1:
      return Edges{values[0], values[0], values[0], values[0]};
    case 2:
      return Edges{values[0], values[1], values[0], values[1]};
    case 4:
      return Edges{values[0], values[1], values[2], values[3]};
    default:
      return std::nullopt;
  }
}

// One parser serves both axes, so "top" is accepted for a horizontal alignment and "left" for a
// vertical one.
std::optional<Align> parse_align(std::string_view text) {
  if (text == "left" || text == "top" || text == "start") return Align::start;
  if (text == "center" || text == "middle") return Align::center;
  if (text == "right" || text == "bottom" || text == "end") return Align::end;
  return std::nullopt;
}

// Many border names collapse onto a few drawable kinds; any name not listed makes the declaration
// invalid.
std::optional<BorderKind> parse_border_kind(std::string_view text) {
  if (text == "none" || text == "hidden" || text == "blank") return BorderKind::none;
  if (text == "tall" || text == "wide" || text == "outer" || text == "thick") return BorderKind::tall;
  if (text == "solid" || text == "ascii" || text == "inner" || text == "panel" || text == "vkey" ||
      text == "hkey") {
    return BorderKind::solid;
  }
  if (text == "round") return BorderKind::round;
  if (text == "heavy") return BorderKind::heavy;
  if (text == "double") return BorderKind::double_line;
  return std::nullopt;
}

// Properties a sheet may carry for other renderers: accepted, without effect here.
bool is_ignored_property(std::string_view name) {
  static constexpr std::string_view ignored[] = {"dock",
                                                 "overflow",
                                                 "overflow-x",
                                                 "overflow-y",
                                                 "opacity",
                                                 "text-opacity",
                                                 "tint",
                                                 "outline",
                                                 "box-sizing",
                                                 "visibility",
                                                 "offset",
                                                 "layer",
                                                 "layers",
                                                 "transition",
                                                 "keyline",
                                                 "hatch",
                                                 "scrollbar-size",
                                                 "scrollbar-size-vertical",
                                                 "scrollbar-size-horizontal",
                                                 "background-tint",
                                                 "text-wrap",
                                                 "text-overflow",
                                                 "border-subtitle-color",
                                                 "border-subtitle-style",
                                                 "border-title-align",
                                                 "border-subtitle-align",
                                                 "grid-size",
                                                 "grid-columns",
                                                 "grid-rows",
                                                 "grid-gutter",
                                                 "column-span",
                                                 "row-span",
                                                 "constrain",
                                                 "position"};
  // Whole property families are accepted by prefix, so for example any "link-…" property is
  // accepted without being listed.
  if (name.starts_with("scrollbar-color") || name.starts_with("scrollbar-background") ||
      name.starts_with("scrollbar-corner") || name.starts_with("link-")) {
    return true;
  }
  return std::find(std::begin(ignored), std::end(ignored), name) != std::end(ignored);
}

// Clears all five flags and sets only the listed ones, so "bold underline" leaves dim, italic and
// reverse off. The work happens on a copy, so an unknown word returns false with `style`
// untouched. "none", "not" and "strike" are accepted but set nothing.
bool apply_text_style(Style& style, std::string_view value) {
  Style out = style;
  out.bold = out.dim = out.italic = out.underline = out.reverse = false;
  for (std::string_view w : words(value)) {
    if (w == "bold") {
      out.bold = true;
    } else if (w == "dim") {
      out.dim = true;
    } else if (w == "italic") {
      out.italic = true;
    } else if (w == "underline") {
      out.underline = true;
    } else if (w == "reverse") {
      out.reverse = true;
    } else if (w != "none" && w != "not" && w != "strike") {
      return false;
    }
  }
  style = out;
  return true;
}

// Applies one declaration; returns an error text when it does not apply.
std::string apply_one(BoxStyle& s, const Declaration& d) {
  // An empty string means the declaration applied. Every other return is an error message, and `s`
  // may then hold part of the change, which is why callers apply to a copy.
  const std::string_view name = d.property;
  const std::string_view value = trim(d.value);
  auto bad_value = [&] { return "invalid value \"" + std::string(value) + "\" for " + std::string(name); };
  auto color_of = [&](std::string_view text, Color& target) -> bool {
    // Colour values may carry an opacity ("$accent 50%"), which cells cannot show: ignored.
    std::vector<std::string_view> parts = words(text);
    if (parts.empty()) return false;
    auto c = parse_style_color(parts[0]);
    if (!c) return false;
    target = *c;
    return true;
  };
  if (name == "background") return color_of(value, s.text.bg) ? "" : bad_value();
  if (name == "color") return color_of(value, s.text.fg) ? "" : bad_value();
  if (name == "text-style") return apply_text_style(s.text, value) ? "" : bad_value();
  if (name == "border-title-color") return color_of(value, s.border_title.fg) ? "" : bad_value();
  if (name == "border-title-style") return apply_text_style(s.border_title, value) ? "" : bad_value();
  if (name == "border-title-background") return color_of(value, s.border_title.bg) ? "" : bad_value();
  // The first word is the kind and an optional second word is the colour. Without a colour, the
  // current `border_color` is kept.
  if (name == "border" || name == "border-top" || name == "border-right" || name == "border-bottom" ||
      name == "border-left") {
    std::vector<std::string_view> parts = words(value);
    if (parts.empty()) return bad_value();
    auto kind = parse_border_kind(parts[0]);
    if (!kind) return bad_value();
    Color color = s.border_color;
    if (parts.size() >= 2 && !color_of(parts[1], color)) return bad_value();
    bool on = *kind != BorderKind::none;
    if (name == "border") {
      s.border_sides = on ? BorderSides::all() : BorderSides::none();
    } else if (name == "border-top") {
      s.border_sides.top = on;
    } else if (name == "border-right") {
      s.border_sides.right = on;
    } else if (name == "border-bottom") {
      s.border_sides.bottom = on;
    } else {
      s.border_sides.left = on;
    }
    // One kind and one colour are shared by all sides. Turning a side off clears the kind only
    // once no side is left: after "border: round", "border-top: none" leaves round on the other
    // three sides.
    if (on) {
      s.border = *kind;
      s.border_color = color;
    } else if (!s.border_sides.any()) {
      s.border = BorderKind::none;
    }
    return "";
  }
  // Shared by the six size properties; `setter` stores the parsed value into the field that
  // belongs to the property name.
  auto dimension = [&](auto setter) -> std::string {
    auto dim = parse_dimension(value);
    if (!dim) return bad_value();
    setter(*dim);
    return "";
  };
  if (name == "width") return dimension([&](Dimension v) { s.width = v; });
  if (name == "height") return dimension([&](Dimension v) { s.height = v; });
  if (name == "min-width") return dimension([&](Dimension v) { s.min_width = v; });
  if (name == "max-width") return dimension([&](Dimension v) { s.max_width = v; });
  if (name == "min-height") return dimension([&](Dimension v) { s.min_height = v; });
  if (name == "max-height") return dimension([&](Dimension v) { s.max_height = v; });
  if (name == "padding" || name == "margin") {
    auto edges = parse_edges(value);
    if (!edges) return bad_value();
    (name == "padding" ? s.padding : s.margin) = *edges;
    return "";
  }
  // `sides` is in the same order as `fields` below. For "padding-left: 3", the base is "padding",
  // the rest "-left" matches k = 3, and `e.left` becomes 3. Names such as "padding-x" match no
  // side and fall through to the unknown-property error.
  static constexpr std::string_view sides[] = {"-top", "-right", "-bottom", "-left"};
  for (std::string_view base : {std::string_view("padding"), std::string_view("margin")}) {
    if (!name.starts_with(base)) continue;
    for (int k = 0; k < 4; ++k) {
      if (name.substr(base.size()) != sides[k]) continue;
      auto v = parse_int(value);
      if (!v || *v < 0) return bad_value();
      Edges& e = base == "padding" ? s.padding : s.margin;
      int* fields[] = {&e.top, &e.right, &e.bottom, &e.left};
      *fields[k] = *v;
      return "";
    }
  }
  // Takes one or two words, horizontal first; with one word the vertical part is "top". "center"
  // gives x center and y start, while "center middle" centres both.
  auto alignment_pair = [&](Align& x, Align& y) -> std::string {
    std::vector<std::string_view> parts = words(value);
    if (parts.empty() || parts.size() > 2) return bad_value();
    auto ax = parse_align(parts[0]);
    auto ay = parse_align(parts.size() == 2 ? parts[1] : "top");
    if (!ax || !ay) return bad_value();
    x = *ax;
    y = *ay;
    return "";
  };
  auto alignment = [&](Align& target) -> std::string {
    auto a = parse_align(value);
    if (!a) return bad_value();
    target = *a;
    return "";
  };
  if (name == "text-align") return alignment(s.text_align);
  if (name == "content-align") return alignment_pair(s.content_align_x, s.content_align_y);
  if (name == "content-align-horizontal") return alignment(s.content_align_x);
  if (name == "content-align-vertical") return alignment(s.content_align_y);
  if (name == "align") return alignment_pair(s.align_x, s.align_y);
  if (name == "align-horizontal") return alignment(s.align_x);
  if (name == "align-vertical") return alignment(s.align_y);
  if (name == "layout") {
    if (value == "vertical") {
      s.layout = LayoutDirection::vertical;
    } else if (value == "horizontal") {
      s.layout = LayoutDirection::horizontal;
    } else {
      return bad_value();
    }
    return "";
  }
  // Only "none" and "block" are valid; the field is stored as a bool that is true for "block".
  if (name == "display") {
    if (value != "none" && value != "block") return bad_value();
    s.display = value == "block";
    return "";
  }
  // Stored as a bool that is true for "stable" and false for "auto".
  if (name == "scrollbar-gutter") {
    if (value != "stable" && value != "auto") return bad_value();
    s.scrollbar_gutter = value == "stable";
    return "";
  }
  // Ignored properties are accepted with any value; the value is never checked.
  if (is_ignored_property(name)) return "";
  return "unknown property \"" + std::string(name) + "\"";
}

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Parses "Type#id.class:pseudo" into `out`; false on anything else.
bool parse_simple(std::string_view text, SimpleSelector& out) {
  std::size_t i = 0;
  auto name = [&]() {
    std::size_t start = i;
    while (i < text.size() && is_name_char(text[i])) ++i;
    return std::string(text.substr(start, i - start));
  };
  if (i < text.size() && text[i] == '*') {
    ++i;
  } else if (i < text.size() && is_name_char(text[i])) {
    out.type = name();
  }
  while (i < text.size()) {
    char marker = text[i++];
    std::string n = name();
    if (n.empty()) return false;
    if (marker == '#') {
      out.id = n;
    } else if (marker == '.') {
      out.classes.push_back(n);
    } else if (marker == ':') {
      out.pseudo.push_back(n);
    } else {
      return false;
    }
  }
  // Only empty text fails here; every other input has already returned false or been fully read.
  return !text.empty();
}

std::optional<Selector> parse_selector(std::string_view text) {
  Selector out;
  out.text = std::string(trim(text));
  // '>' is padded with spaces so that "A>B" splits into the same words as "A > B".
  std::string spaced;
  for (char c : text) {
    if (c == '>') {
      spaced += " > ";
    } else {
      spaced += c;
    }
  }
  char pending = 0;
  for (std::string_view w : words(spaced)) {
    if (w == ">") {
      // A leading '>' or two '>' in a row make the selector invalid.
      if (out.parts.empty() || pending == '>') return std::nullopt;
      pending = '>';
      continue;
    }
    SimpleSelector simple;
    if (!parse_simple(w, simple)) return std::nullopt;
    // A combinator is stored only between two parts, so `combinators.size()` is always
    // `parts.size() - 1`. Index k joins part k to part k + 1.
    if (!out.parts.empty()) out.combinators.push_back(pending == '>' ? '>' : ' ');
    out.parts.push_back(std::move(simple));
    pending = 0;
  }
  // Empty text or a trailing '>' make the selector invalid.
  if (out.parts.empty() || pending != 0) return std::nullopt;
  return out;
}

// A node is either a widget or a named part of one. The parent of a part is its own widget, and
// the parent of a widget is `widget->parent()`. `valid()` turns false on a null widget, which ends
// the walk upward.
struct Node {
  const Widget* widget;
  std::string_view part;  // non-empty: the part of `widget` with that class
  Node parent() const { return part.empty() ? Node{widget->parent(), {}} : Node{widget, {}}; }
  bool valid() const { return widget != nullptr; }
};

bool simple_matches(const SimpleSelector& s, const Node& node) {
  // A part matches only a selector made of classes alone, optionally with '*', and each class must
  // equal the part's name. ".input--placeholder" matches that part, while "Input" or a selector
  // with no class never does.
  if (!node.part.empty()) {
    if ((!s.type.empty() && s.type != "*") || !s.id.empty() || !s.pseudo.empty()) return false;
    for (const std::string& c : s.classes) {
      if (c != node.part) return false;
    }
    return !s.classes.empty();
  }
  const Widget& w = *node.widget;
  if (!s.type.empty() && s.type != "*" && s.type != w.type_name()) return false;
  if (!s.id.empty() && s.id != w.id()) return false;
  for (const std::string& c : s.classes) {
    if (!w.has_class(c)) return false;
  }
  // A pseudo-class not named here leaves `ok` false, so a selector that uses it never matches.
  for (const std::string& p : s.pseudo) {
    bool ok = false;
    if (p == "focus") {
      ok = w.has_focus();
    } else if (p == "focus-within") {
      ok = w.has_focus_within();
    } else if (p == "hover") {
      ok = w.hovered();
    } else if (p == "disabled") {
      ok = w.effectively_disabled();
    } else if (p == "enabled") {
      ok = !w.effectively_disabled();
    }
    if (!ok) return false;
  }
  return true;
}

// Matching runs from right to left: `index` is the simple selector being tested against `node`.
// '>' requires the immediate parent to match part `index - 1`. A space tries every ancestor in
// turn, so a failed deeper match can still succeed higher up. For "Input > .input--placeholder" on
// a placeholder part, part 1 matches the part, and its parent, the Input widget, must match part
// 0.
bool matches_from(const Selector& sel, std::size_t index, const Node& node) {
  if (!simple_matches(sel.parts[index], node)) return false;
  if (index == 0) return true;
  char combinator = sel.combinators[index - 1];
  Node up = node.parent();
  if (combinator == '>') return up.valid() && matches_from(sel, index - 1, up);
  for (; up.valid(); up = up.parent()) {
    if (matches_from(sel, index - 1, up)) return true;
  }
  return false;
}

}  // namespace

// Tries, in order: the keywords that give an unset `Color`; then a palette token with any leading
// '$' removed; then the same name with '-' replaced by '.' ("ui-accent" becomes "ui.accent"); and
// last `Color::parse`.
std::optional<Color> parse_style_color(std::string_view value) {
  value = trim(value);
  if (value == "transparent" || value == "none" || value == "default") return Color{};
  if (value.starts_with("$")) value.remove_prefix(1);
  if (auto c = util::token_color(value); c.is_set()) return c;
  std::string dotted(value);
  std::replace(dotted.begin(), dotted.end(), '-', '.');
  if (auto c = util::token_color(dotted); c.is_set()) return c;
  if (auto c = Color::parse(value)) return c;
  return std::nullopt;
}

// Counts ids, then classes plus pseudo-classes, then type names; '*' counts nothing. "Button:focus
// > .x" gives {0, 2, 1}.
std::array<int, 3> Selector::specificity() const {
  std::array<int, 3> out{0, 0, 0};
  for (const SimpleSelector& s : parts) {
    if (!s.id.empty()) ++out[0];
    out[1] += static_cast<int>(s.classes.size() + s.pseudo.size());
    if (!s.type.empty() && s.type != "*") ++out[2];
  }
  return out;
}

// Each declaration is tried on a copy and kept only if it applied, so an invalid one leaves the
// style as it was. A later declaration of the same property overrides an earlier one.
void apply_declarations(BoxStyle& style, const std::vector<Declaration>& declarations) {
  for (const Declaration& d : declarations) {
    BoxStyle attempt = style;
    if (apply_one(attempt, d).empty()) style = attempt;
  }
}

// Splitting is on every ';', and each item splits at its first ':', so a value may contain colons
// but not semicolons. A trailing "!important" (10 characters) is removed and carries no extra
// weight. With `errors` set, each declaration is checked on a scratch style and dropped on error;
// with null, all are kept unchecked.
std::vector<Declaration> parse_declarations(std::string_view text, std::vector<std::string>* errors) {
  std::vector<Declaration> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view item = trim(text.substr(start, end - start));
    start = end + 1;
    if (item.empty()) continue;
    std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) {
      if (errors) errors->push_back("expected \"property: value\", found \"" + std::string(item) + "\"");
      continue;
    }
    Declaration d{std::string(trim(item.substr(0, colon))), std::string(trim(item.substr(colon + 1)))};
    if (d.value.ends_with("!important"))
      d.value = std::string(trim(std::string_view(d.value).substr(0, d.value.size() - 10)));
    if (errors) {
      BoxStyle scratch;
      std::string error = apply_one(scratch, d);
      if (!error.empty()) {
        errors->push_back(error);
        continue;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

StyleSheet StyleSheet::parse(std::string_view text, std::string_view source) {
  StyleSheet sheet;
  // Comments go first; newlines inside them are kept so that line numbers stay right.
  std::string clean;
  // An unterminated comment runs to the end of the text. Only the newlines of a comment are
  // copied, so offsets in `clean` differ from `text` but line counts agree.
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "/*") == 0) {
      std::size_t end = text.find("*/", i + 2);
      std::size_t stop = end == std::string_view::npos ? text.size() : end + 2;
      for (std::size_t k = i; k < stop; ++k) {
        if (text[k] == '\n') clean += '\n';
      }
      // Set to `stop - 1` because the loop's `++i` then moves to the first character after the
      // comment.
      i = stop - 1;
      continue;
    }
    clean += text[i];
  }
  std::map<std::string, std::string, std::less<>> variables;
  // Counts the newlines in `clean` before `offset`: an offset on the third line gives 3.
  auto line_of = [&](std::size_t offset) {
    return 1 + static_cast<int>(std::count(clean.begin(), clean.begin() + static_cast<long>(offset), '\n'));
  };
  auto error_at = [&](std::size_t offset, const std::string& message) {
    sheet.m_errors.push_back(std::string(source) + ":" + std::to_string(line_of(offset)) + ": " + message);
  };
  // Each round replaces every known `$name`, whose names may contain '.', by its value. Up to 8
  // rounds resolve variables that refer to other variables and stop a reference loop. Unknown
  // names stay as they are, '$' included, so colour parsing can read them as palette tokens.
  auto substitute = [&](std::string value) {
    for (int round = 0; round < 8 && value.find('$') != std::string::npos; ++round) {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '$') {
          out += value[i];
          continue;
        }
        std::size_t end = i + 1;
        while (end < value.size() && (is_name_char(value[end]) || value[end] == '.')) ++end;
        auto it = variables.find(std::string_view(value).substr(i + 1, end - i - 1));
        if (it == variables.end()) {
          out.append(value, i, end - i);  // maybe a palette token, resolved as a colour
        } else {
          out += it->second;
        }
        i = end - 1;
      }
      value = std::move(out);
    }
    return value;
  };

  std::size_t i = 0;
  int order = 0;
  while (i < clean.size()) {
    while (i < clean.size() && std::isspace(static_cast<unsigned char>(clean[i]))) ++i;
    if (i >= clean.size()) break;
    std::size_t brace = clean.find('{', i);
    std::size_t semicolon = clean.find(';', i);
    // A '$' statement counts as a variable only when its ';' comes before the next '{'. Values are
    // substituted when they are defined, so a variable sees only the ones defined above it: "$a:
    // red; $b: $a;" stores "red" for b.
    if (clean[i] == '$' && semicolon != std::string::npos &&
        (brace == std::string::npos || semicolon < brace)) {
      std::string_view decl(clean.data() + i + 1, semicolon - i - 1);
      std::size_t colon = decl.find(':');
      if (colon == std::string_view::npos) {
        error_at(i, "expected \"$name: value;\"");
      } else {
        variables[std::string(trim(decl.substr(0, colon)))] =
            substitute(std::string(trim(decl.substr(colon + 1))));
      }
      i = semicolon + 1;
      continue;
    }
    // Text with no '{' after it ends parsing, with one error for the rest of the sheet.
    if (brace == std::string::npos) {
      error_at(i, "expected \"{\" after \"" + std::string(trim(std::string_view(clean).substr(i))) + "\"");
      break;
    }
    std::size_t close = clean.find('}', brace);
    if (close == std::string::npos) {
      error_at(brace, "missing \"}\"");
      break;
    }
    std::string_view selectors(clean.data() + i, brace - i);
    std::string_view body(clean.data() + brace + 1, close - brace - 1);
    std::vector<std::string> declaration_errors;
    // The block is substituted and parsed once, then copied to each selector in its list.
    // Declaration errors are reported on the line of its '{'.
    std::vector<Declaration> declarations =
        parse_declarations(substitute(std::string(body)), &declaration_errors);
    for (const std::string& e : declaration_errors) error_at(brace, e);
    std::size_t start = 0;
    // The `<=` lets the text after the last comma be read. An empty item, as after a trailing
    // comma, is reported as an invalid selector, and the other selectors in the list are still
    // kept.
    while (start <= selectors.size()) {
      std::size_t comma = selectors.find(',', start);
      if (comma == std::string_view::npos) comma = selectors.size();
      std::string_view one = trim(selectors.substr(start, comma - start));
      start = comma + 1;
      auto selector = parse_selector(one);
      if (!selector) {
        error_at(i, "invalid selector \"" + std::string(one) + "\"");
        continue;
      }
      // `order` counts rules across the whole sheet in source order, so a parsed sheet's orders
      // are 0 to size − 1.
      sheet.m_rules.push_back({std::move(*selector), declarations, order++});
    }
    i = close + 1;
  }
  return sheet;
}

void StyleSheet::append(const StyleSheet& other) {
  // Shifting `other`'s orders by this sheet's rule count puts its rules after every existing one:
  // two sheets of 3 rules give orders 0–5.
  int base = static_cast<int>(m_rules.size());
  for (StyleRule rule : other.m_rules) {
    rule.order += base;
    m_rules.push_back(std::move(rule));
  }
  m_errors.insert(m_errors.end(), other.m_errors.begin(), other.m_errors.end());
}

// Starts at the rightmost simple selector; `matches_from` then walks left and up.
bool selector_matches(const Selector& selector, const Widget& widget, std::string_view part) {
  if (selector.parts.empty()) return false;
  return matches_from(selector, selector.parts.size() - 1, Node{&widget, part});
}

}  // namespace korvel::tui

namespace korvel::tui {

// Parsed once, on the first call, as a function-local static. The `$` names are not defined in the
// sheet, so they stay in the values and are resolved by `parse_style_color` as palette tokens.
// Parse errors are kept in the sheet rather than thrown.
const StyleSheet& default_style_sheet() {
  static const StyleSheet sheet = StyleSheet::parse(R"css(
/* The toolkit's own look; application sheets are applied over it. */
Label { height: auto; }

Button {
  width: auto; height: 3; min-width: 10; padding: 0 2;
  border-top: tall; border-bottom: tall; background: $ui-surface-3; color: $text-primary; text-style: bold;
}
Button:hover { background: $ui-selection-bg; }
Button.button-primary { background: $ui-accent; color: $status-ok-fg; }
Button.button-secondary { background: $ui-surface-3; color: $text-primary; }
Button.button-warning { background: $status-warn-bg; color: $status-warn-fg; }
Button:focus { border-top: tall $ui-focus-ring; border-bottom: tall $ui-focus-ring; text-style: bold underline; }
Button:disabled { background: $ui-surface-2; color: $text-muted; text-style: dim; }

Input {
  height: 3; padding: 0 1;
  border: round $border-default; background: $ui-surface-2; color: $text-primary;
}
Input:focus { border: round $ui-focus-ring; }
Input.-read-only { color: $text-muted; }
Input > .input--placeholder { color: $text-muted; text-style: italic; }

Checkbox { width: auto; height: 1; padding: 0 1; }
Checkbox > .toggle--button { color: $text-muted; }
Checkbox.-on > .toggle--button { color: $status-ok-bg; text-style: bold; }
Checkbox:focus { background: $ui-selection-bg; text-style: underline; }

RadioSet { width: auto; padding: 0 1; }
RadioSet > .toggle--button { color: $text-muted; }
RadioSet > .radio--highlight { color: $ui-accent; text-style: bold; }
RadioSet:focus { background: $ui-selection-bg; }
RadioSet:focus > .radio--highlight { text-style: bold underline; }

OptionList { height: auto; color: $text-primary; }
OptionList > .list-item--selected { background: $ui-selection-bg; }
OptionList:focus > .list-item--selected { background: $ui-focus-ring; }
OptionList.select-overlay { border: round $ui-focus-ring; background: $ui-surface-2; padding: 0 1; }

Select {
  height: 3; padding: 0 1;
  border: round $border-default; background: $ui-surface-2; color: $text-primary;
}
Select:focus { border: round $ui-focus-ring; }

ScrollView > .scrollbar { color: $border-default; }
ScrollView > .scrollbar--thumb { color: $text-muted; }

DataTable { color: $text-primary; }
DataTable > .datatable--header { color: $text-muted; text-style: bold; background: $ui-surface-2; }
DataTable > .datatable--odd-row { background: $ui-surface-3; }
DataTable > .datatable--cursor { background: $ui-selection-bg; }
DataTable:focus > .datatable--cursor { background: $ui-focus-ring; color: $text-primary; text-style: bold; }
DataTable > .scrollbar { color: $border-default; }
DataTable > .scrollbar--thumb { color: $text-muted; }

ProgressBar { width: auto; height: 1; }
ProgressBar > .bar--bar { color: $border-default; }
ProgressBar > .bar--complete { color: $ui-accent; text-style: bold; }
ProgressBar > .bar--percentage { color: $ui-accent; text-style: bold; }

LoadingIndicator { width: auto; height: 1; color: $text-accent; }
)css",
                                                    "toolkit defaults");
  return sheet;
}

}  // namespace korvel::tui
