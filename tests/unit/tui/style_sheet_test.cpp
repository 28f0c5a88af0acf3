/*
 * Checks the stylesheet layer end to end. Colour values and single declarations are parsed into a
 * BoxStyle, and whole sheets are parsed into rules with file-and-line errors. Selectors are ranked
 * and matched against a live widget tree, and sheets added to a Ui are applied when it renders.
 * The selector and apply tests build a widget tree and render it before asserting, because
 * style(), rect() and part_style() are read after a frame has been drawn. Token colours are
 * compared through the palette lookup, not literal values, so the expectations hold whatever
 * colours the palette assigns.
 */
#include "korvel/tui/toolkit/style_sheet.hpp"

#include <gtest/gtest.h>

#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/tui/toolkit/widgets.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui {
namespace {

// Shorthand for the palette lookup. Expectations name a token with dots, while the sheet text may
// write it with $ and dashes.
Color token(std::string_view name) { return util::token_color(name); }

TEST(StyleColors, TokensHexAndNames) {
  struct Case {
    const char* value;
    std::optional<Color> expected;
  };
  // Covers each accepted form: hex, a $ token in dash or dot form, a bare dotted token, a named
  // colour and transparent. An unknown token and a five-digit hex both give nullopt.
  const Case cases[] = {
      {"#2a2e36", Color::rgb(0x2a, 0x2e, 0x36)},
      {"$ui-surface-1", token("ui.surface.1")},
      {"$ui.surface.1", token("ui.surface.1")},
      {"status.ok.bg", token("status.ok.bg")},
      {"$status-warn-fg", token("status.warn.fg")},
      {"red", Color::standard(1)},
      {"transparent", Color{}},
      {"$no-such-token", std::nullopt},
      {"#12345", std::nullopt},
  };
  // The value is streamed into the failure message, so a failing case names its input.
  for (const Case& c : cases) EXPECT_EQ(parse_style_color(c.value), c.expected) << c.value;
}

TEST(StyleDeclarations, PropertiesSetTheBoxStyle) {
  BoxStyle s;
  std::vector<std::string> errors;
  // One declaration string touches every property family. errors is passed in so that any rejected
  // declaration fails the empty check below.
  apply_declarations(
      s, parse_declarations(
             "background: $ui-surface-1; color: #dce0e6; text-style: bold italic;"
             "border: round $border-default; border-bottom: none; padding: 1 2; margin: 0 1 2 3;"
             "width: 24; height: 1fr; max-height: 60%; text-align: center; content-align: center middle;"
             "layout: horizontal; scrollbar-gutter: stable; dock: top",
             &errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(s.text.bg, token("ui.surface.1"));
  EXPECT_EQ(s.text.fg, Color::rgb(0xdc, 0xe0, 0xe6));
  EXPECT_TRUE(s.text.bold && s.text.italic && !s.text.underline);
  EXPECT_EQ(s.border, BorderKind::round);
  EXPECT_EQ(s.border_color, token("border.default"));
  // border turns on all four sides, and the later border-bottom: none clears only the third flag.
  // Declarations apply in order, so the later one wins.
  EXPECT_EQ(s.border_sides, (BorderSides{true, true, false, true}));
  // Two padding values expand to vertical then horizontal, so 1 2 becomes {1, 2, 1, 2}. Four
  // values are kept as given, as the margin shows.
  EXPECT_EQ(s.padding, (Edges{1, 2, 1, 2}));
  EXPECT_EQ(s.margin, (Edges{0, 1, 2, 3}));
  EXPECT_EQ(s.width, Dimension::cells(24));
  EXPECT_EQ(s.height, Dimension::fraction(1));
  EXPECT_EQ(s.max_height, Dimension::percent(60));
  EXPECT_EQ(s.text_align, Align::center);
  // content-align: center middle sets the vertical alignment, which reads back as Align::center.
  EXPECT_EQ(s.content_align_y, Align::center);
  EXPECT_EQ(s.layout, LayoutDirection::horizontal);
  EXPECT_TRUE(s.scrollbar_gutter);
}

TEST(StyleDeclarations, SingleSideBordersAndBadValues) {
  BoxStyle s;
  // A single-side border sets the border kind but turns on only its own side, here the second
  // flag.
  apply_declarations(s, parse_declarations("border-right: solid $border-default"));
  EXPECT_EQ(s.border, BorderKind::solid);
  EXPECT_EQ(s.border_sides, (BorderSides{false, true, false, false}));
  std::vector<std::string> errors;
  // Each bad declaration yields one message and parsing carries on past it. Messages come back in
  // source order and quote the offending text: a bad value, an unknown property, a three-value
  // padding and a declaration with no colon.
  parse_declarations("width: wide; colour: red; padding: 1 2 3; height 3", &errors);
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "invalid value \"wide\" for width");
  EXPECT_EQ(errors[1], "unknown property \"colour\"");
  EXPECT_EQ(errors[2], "invalid value \"1 2 3\" for padding");
  EXPECT_EQ(errors[3], "expected \"property: value\", found \"height 3\"");
}

TEST(StyleSheetParse, RulesVariablesCommentsAndErrorsWithLines) {
  // The opening comment spans two lines, so the line numbers in the errors show that comment lines
  // and the variable line are counted. A rule with an invalid selector is dropped whole, while a
  // rule with a bad value is kept.
  StyleSheet sheet = StyleSheet::parse(R"(/* generated
from tokens */
$accent: #c973d9;
Screen { background: $ui-bg; }
.text-muted, .panel-title { color: $accent; }
Header >> x { color: red; }
Button { width: huge; height: 3; }
)",
                                       "app.tcss");
  // The four rules are Screen, the comma list split into one rule per selector, and Button. The
  // Header rule is not among them.
  ASSERT_EQ(sheet.rules().size(), 4u);
  EXPECT_EQ(sheet.rules()[1].selector.text, ".text-muted");
  // The $accent variable is replaced by its value when the sheet is parsed.
  EXPECT_EQ(sheet.rules()[1].declarations[0].value, "#c973d9");
  EXPECT_EQ(sheet.rules()[2].selector.text, ".panel-title");
  ASSERT_EQ(sheet.errors().size(), 2u);
  EXPECT_EQ(sheet.errors()[0], "app.tcss:6: invalid selector \"Header >> x\"");
  EXPECT_EQ(sheet.errors()[1], "app.tcss:7: invalid value \"huge\" for width");
  // The valid declaration of a rule with a bad one still applies.
  EXPECT_EQ(sheet.rules()[3].declarations.size(), 1u);
  EXPECT_TRUE(
      StyleSheet::parse("Button { color: red;", "x.tcss").errors().at(0).starts_with("x.tcss:1: missing"));
}

TEST(StyleSheetParse, DefaultSheetIsValid) { EXPECT_TRUE(default_style_sheet().errors().empty()); }

TEST(Selectors, SpecificityOrder) {
  // Parses an empty rule with one selector and returns the specificity the parser computed for it.
  auto specificity = [](const char* text) {
    return StyleSheet::parse(std::string(text) + " {}").rules().at(0).selector.specificity();
  };
  EXPECT_LT(specificity("Button"), specificity(".primary"));
  EXPECT_LT(specificity(".primary"), specificity("Button.primary"));
  EXPECT_LT(specificity("Button.primary:focus"), specificity("#save"));
  // A chain of two types still ranks below one type with a pseudo-class.
  EXPECT_LT(specificity("Screen Button"), specificity("Button:focus"));
}

// A small tree: Screen#main > Vertical.panel > Button#save.button-primary, Label.text-muted.
struct Tree {
  Ui ui;
  Widget* panel;
  Button* save;
  Label* label;
  // Children are added to the screen before set_root hands ownership to the Ui. The raw pointers
  // point into that owned tree.
  Tree() {
    auto screen = std::make_unique<Widget>("Screen");
    screen->set_id("main");
    panel = &screen->add(vertical());
    panel->add_class("panel");
    save = &panel->emplace<Button>("Save", ButtonVariant::primary);
    save->set_id("save");
    label = &panel->emplace<Label>("hint");
    label->add_class("text-muted");
    ui.set_root(std::move(screen));
  }
  // Styles, rects and focus state are read after a render, so each test calls this before checking
  // them.
  void render() {
    CellBuffer buffer(40, 12);
    ui.render(buffer);
  }
};

TEST(Selectors, MatchingByTypeClassIdDescendantChildAndState) {
  Tree t;
  t.render();
  struct Case {
    const char* selector;
    const Widget* widget;
    bool matches;
  };
  // Screen > Button fails because the panel sits between the two, while .panel > Button matches
  // the direct parent. Button:focus is false until the button is focused below.
  const Case cases[] = {
      {"Button", t.save, true},          {"Label", t.save, false},
      {"#save", t.save, true},           {".button-primary", t.save, true},
      {"Screen Button", t.save, true},   {"Screen > Button", t.save, false},
      {".panel > Button", t.save, true}, {"#main .panel .text-muted", t.label, true},
      {"Button:focus", t.save, false},   {"*", t.label, true},
  };
  for (const Case& c : cases) {
    auto rules = StyleSheet::parse(std::string(c.selector) + " {}").rules();
    ASSERT_EQ(rules.size(), 1u) << c.selector;
    EXPECT_EQ(selector_matches(rules[0].selector, *c.widget), c.matches) << c.selector;
  }
  // Once the button has focus, :focus matches it and :focus-within matches its ancestor panel.
  t.ui.focus(t.save);
  auto focus_rule = StyleSheet::parse("Button:focus {}").rules();
  EXPECT_TRUE(selector_matches(focus_rule[0].selector, *t.save));
  auto within = StyleSheet::parse(".panel:focus-within {}").rules();
  EXPECT_TRUE(selector_matches(within[0].selector, *t.panel));
}

TEST(StyleSheetApply, RulesApplyBySelectorWithSpecificityAndSheetOrder) {
  Tree t;
  // Rules are listed out of specificity order, so the outcome rests on specificity, not position.
  // The Label rule comes after .text-muted and still loses.
  t.ui.add_style_sheet(StyleSheet::parse(R"(
    .text-muted { color: $text-muted; }
    Label { color: red; }
    Button { background: #111111; }
    .button-primary { background: $ui-accent; }
    #save { border: solid #222222; }
    .panel { padding: 1 2; background: $ui-surface-1; }
  )"));
  // A second sheet with a rule of equal specificity, added later, overrides the first sheet's
  // background.
  t.ui.add_style_sheet(StyleSheet::parse(".button-primary { background: #333333; }"));
  t.render();
  EXPECT_EQ(t.label->style().text.fg, token("text.muted"));          // class beats type
  EXPECT_EQ(t.save->style().text.bg, Color::rgb(0x33, 0x33, 0x33));  // later sheet wins a tie
  EXPECT_EQ(t.save->style().border, BorderKind::solid);
  EXPECT_EQ(t.panel->style().padding, (Edges{1, 2, 1, 2}));
  // The panel's horizontal padding of 2 puts the button at x = 2, so padding from a sheet feeds
  // layout as well as style.
  EXPECT_EQ(t.save->rect().x, 2);  // laid out inside the panel's padding
  // Inline declarations win over every sheet.
  t.label->set_inline_style("color: #444444");
  t.render();
  EXPECT_EQ(t.label->style().text.fg, Color::rgb(0x44, 0x44, 0x44));
}

TEST(StyleSheetApply, TextColourIsInheritedAndPartsAreStyled) {
  Ui ui;
  auto screen = vertical();
  // The colour is set inline on the root only. The label has no colour rule of its own, so its
  // foreground comes by inheritance.
  screen->set_inline_style("color: #abcdef");
  auto& table = screen->emplace<DataTable>();
  auto& label = screen->emplace<Label>("x");
  ui.set_root(std::move(screen));
  ui.add_style_sheet(
      StyleSheet::parse("DataTable > .datatable--cursor { background: #010203; text-style: bold; }"));
  CellBuffer buffer(20, 5);
  ui.render(buffer);
  EXPECT_EQ(label.style().text.fg, Color::rgb(0xab, 0xcd, 0xef));
  // part_style returns the resolved style of a named component part, reached here through the
  // child combinator from DataTable.
  Style cursor = table.part_style("datatable--cursor");
  EXPECT_EQ(cursor.bg, Color::rgb(1, 2, 3));
  EXPECT_TRUE(cursor.bold);
}

// The shapes of rules the interface's generated sheets use: stock types, classes, component parts
// and descendant ids under a screen type.
TEST(StyleSheetApply, GeneratedSheetShapes) {
  // The file name is passed so that error messages name the sheet. The first error is streamed
  // only if the errors check fails.
  StyleSheet sheet = StyleSheet::parse(R"(/* Generated from the design tokens. */
Screen { background: $ui-bg; }
.panel { background: $ui-surface-1; border: solid $border-default; padding: 1 2; }
.text-muted { color: $text-muted; }
Input > .input--placeholder { color: $text-placeholder; }
LoadingScreen { align: center middle; background: $ui-bg; }
LoadingScreen #loading-content { width: 40; height: auto; }
LoadingScreen LoadingIndicator { color: $text-accent; }
LoadingScreen #loading-status { margin-top: 1; text-align: center; color: $text-primary; }
)",
                                       "screens_generated.tcss");
  EXPECT_TRUE(sheet.errors().empty()) << sheet.errors().front();
  Ui ui;
  auto screen = std::make_unique<Widget>("LoadingScreen");
  auto& content = screen->add(vertical());
  content.set_id("loading-content");
  auto& spinner = content.emplace<LoadingIndicator>();
  auto& status = content.emplace<Label>("Loading project...");
  status.set_id("loading-status");
  auto& input = content.emplace<TextInput>("", "hint");
  ui.set_root(std::move(screen));
  ui.add_style_sheet(std::move(sheet));
  CellBuffer buffer(80, 24);
  ui.render(buffer);
  EXPECT_EQ(content.rect().width, 40);
  // The descendant-id rule gives a width of 40, and the screen's align: center middle places it at
  // (80 - 40) / 2 = 20.
  EXPECT_EQ(content.rect().x, 20);  // centred by the screen's align
  EXPECT_EQ(spinner.style().text.fg, token("text.accent"));
  EXPECT_EQ(status.style().margin.top, 1);
  EXPECT_EQ(status.style().text_align, Align::center);
  EXPECT_EQ(input.part_style("input--placeholder").fg, token("text.placeholder"));
  // The top-left cell shows $ui-bg, which the LoadingScreen rule sets.
  EXPECT_EQ(buffer.at(0, 0).style.bg, token("ui.bg"));
}

}  // namespace
}  // namespace korvel::tui
