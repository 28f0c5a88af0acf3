/*
 * Tests the terminal UI toolkit's layout and input handling. distribute is tested on its own with
 * plain AxisItem lists. Small widget trees are then rendered into CellBuffers so that widget
 * rectangles and drawn text can be checked. FocusFixture builds a screen with a text input, three
 * buttons (one disabled) and two global bindings. The focus, key-precedence and modal tests
 * dispatch key and mouse events through it. A render before dispatch is needed, because clicks
 * rely on the rectangles layout assigns.
 */
#include <gtest/gtest.h>

#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui {
namespace {

// A fixed-size widget for layout tests: reports a natural size, draws nothing.
class Block : public Widget {
 public:
  // A non-empty style string is applied as the widget's inline style; an empty one leaves the
  // style untouched.
  explicit Block(Size natural, std::string_view style = {}) : Widget("Block"), m_natural(natural) {
    if (!style.empty()) set_inline_style(style);
  }
  Size measure(int max_width) const override {
    // Reports its natural width capped at the offered width, and its natural height unchanged.
    return {std::min(m_natural.width, max_width), m_natural.height};
  }

 private:
  Size m_natural;
};

// Lays out and draws the whole tree into a fresh buffer and returns the buffer as text, with rows
// joined by newlines.
std::string render(Ui& ui, int width, int height) {
  CellBuffer buffer(width, height);
  ui.render(buffer);
  return buffer.to_text();
}

// AxisItem fields in order: requested size, natural size, optional min and max, and margin.
AxisItem item(Dimension size, int natural = 0, std::optional<Dimension> min = {},
              std::optional<Dimension> max = {}, int margin = 0) {
  return {size, natural, min, max, margin};
}

TEST(Distribute, FixedAutomaticPercentAndFractions) {
  struct Case {
    const char* what;
    std::vector<AxisItem> items;
    int available;
    std::vector<int> sizes;
  };
  // Worked numbers: 20 minus 4 fixed leaves 16, split 1:3 into 4 and 12. 10 over three equal
  // fractions is 3 each with 1 left, which goes to the first. 25% of 40 is 10, and the fraction
  // takes the other 30. A margin of 2 and 3 fixed cells leave 5 of 10. A fixed 30 is not shrunk to
  // fit 20; the fraction gets 0.
  const Case cases[] = {
      {"fixed and auto", {item(Dimension::cells(3)), item(Dimension::automatic(), 5)}, 20, {3, 5}},
      {"fractions share the rest by weight",
       {item(Dimension::cells(4)), item(Dimension::fraction(1)), item(Dimension::fraction(3))},
       20,
       {4, 4, 12}},
      {"remainders go to the first fractions",
       {item(Dimension::fraction(1)), item(Dimension::fraction(1)), item(Dimension::fraction(1))},
       10,
       {4, 3, 3}},
      {"percent of the available",
       {item(Dimension::percent(25)), item(Dimension::fraction(1))},
       40,
       {10, 30}},
      {"margins are taken first",
       {item(Dimension::fraction(1), 0, {}, {}, 2), item(Dimension::cells(3))},
       10,
       {5, 3}},
      {"max caps a fraction", {item(Dimension::fraction(1), 0, {}, Dimension::cells(6))}, 20, {6}},
      {"min lifts an automatic size", {item(Dimension::automatic(), 1, Dimension::cells(4))}, 20, {4}},
      {"no room left for fractions", {item(Dimension::cells(30)), item(Dimension::fraction(1))}, 20, {30, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(distribute(c.items, c.available), c.sizes) << c.what;
}

TEST(Layout, VerticalAndHorizontalContainersPlaceChildren) {
  Ui ui;
  auto root = vertical();
  auto& header = root->add(std::make_unique<Block>(Size{10, 1}, "height: 3"));
  auto& row = root->add(horizontal());
  row.set_inline_style("height: 1fr");
  auto& side = row.add(std::make_unique<Block>(Size{5, 1}, "width: 24; height: 1fr"));
  auto& main = row.add(std::make_unique<Block>(Size{5, 1}, "width: 1fr; height: 1fr"));
  auto& badge = row.add(std::make_unique<Block>(Size{5, 2}, "width: auto"));
  auto& footer = root->add(std::make_unique<Block>(Size{10, 2}));
  ui.set_root(std::move(root));
  // Heights on 30 rows: header 3, footer at its natural 2, and the 1fr row gets the other 25.
  // Widths on 100 columns: side 24, badge at its natural 5, main the other 71. The badge keeps its
  // natural height of 2.
  render(ui, 100, 30);
  EXPECT_EQ(header.rect(), (Rect{0, 0, 100, 3}));
  EXPECT_EQ(row.rect(), (Rect{0, 3, 100, 25}));
  EXPECT_EQ(side.rect(), (Rect{0, 3, 24, 25}));
  EXPECT_EQ(main.rect(), (Rect{24, 3, 71, 25}));
  EXPECT_EQ(badge.rect(), (Rect{95, 3, 5, 2}));  // automatic sizes follow the content
  EXPECT_EQ(footer.rect(), (Rect{0, 28, 100, 2}));
}

TEST(Layout, HiddenChildrenTakeNoRoom) {
  Ui ui;
  auto root = horizontal();
  root->set_inline_style("height: 1fr");
  auto& side = root->add(std::make_unique<Block>(Size{5, 1}, "width: 24"));
  auto& main = root->add(std::make_unique<Block>(Size{5, 1}, "width: 1fr; height: 1fr"));
  ui.set_root(std::move(root));
  // The class added afterwards hides the sidebar through the style sheet, so main takes all 80
  // columns.
  ui.add_style_sheet(StyleSheet::parse(".sidebar-hidden { display: none; }"));
  side.add_class("sidebar-hidden");
  render(ui, 80, 10);
  EXPECT_EQ(main.rect(), (Rect{0, 0, 80, 10}));
}

TEST(Layout, MarginsPaddingBordersAndAlignment) {
  Ui ui;
  auto root = vertical();
  root->set_inline_style("align: center middle");
  auto& box = root->add(vertical());
  box.set_inline_style("width: 20; height: 7; margin: 1; padding: 1 2; border: round");
  auto& inner = box.add(std::make_unique<Block>(Size{4, 1}));
  ui.set_root(std::move(root));
  render(ui, 40, 11);
  // With its margin of 1, the box needs 22x9 of the 40x11 screen. Centred, it starts at
  // (40-22)/2+1 = 10 and (11-9)/2+1 = 2.
  EXPECT_EQ(box.rect(), (Rect{10, 2, 20, 7}));          // centred both ways, margins included
  // Border 1 and padding 2 on each side give x 13 and width 20-2-4 = 14. Border 1 and padding 1
  // vertically give y 4 and height 7-2-2 = 3.
  EXPECT_EQ(box.content_rect(), (Rect{13, 4, 14, 3}));  // inside border and padding
  // The child spans the content width and takes its natural height of 1.
  EXPECT_EQ(inner.rect(), (Rect{13, 4, 14, 1}));
}

TEST(Layout, BordersWithTitlesAreDrawn) {
  Ui ui;
  auto root = vertical();
  auto& panel = root->add(vertical());
  panel.set_inline_style("border: round; height: 4; padding: 0 1");
  panel.set_border_title("Tables");
  panel.emplace<Label>("users");
  auto& bottom = root->add(std::make_unique<Block>(Size{1, 1}, "border-top: solid; height: 2"));
  (void)bottom;
  ui.set_root(std::move(root));
  // The title is set into the top border after the corner and one rule cell. Padding 0 1 puts the
  // label one cell in from the side border. The lower block draws its top border as a full rule on
  // its first row; its second row is blank because Block draws nothing.
  EXPECT_EQ(render(ui, 16, 6),
            "╭─ Tables ─────╮\n"
            "│ users        │\n"
            "│              │\n"
            "╰──────────────╯\n"
            "────────────────\n"
            "                ");
}

TEST(Layout, AutomaticHeightsFollowWrappedText) {
  Ui ui;
  auto root = vertical();
  auto& label = root->emplace<Label>("one two three four");
  auto& after = root->emplace<Label>("after");
  ui.set_root(std::move(root));
  // At 9 columns, "one two" (7 cells) fits on one row, and "three" and "four" each go to their own
  // row. That gives the label an automatic height of 3, and the next label starts on row 3.
  EXPECT_EQ(render(ui, 9, 4), "one two  \nthree    \nfour     \nafter    ");
  EXPECT_EQ(label.rect().height, 3);
  EXPECT_EQ(after.rect().y, 3);
}

TEST(Layout, WideAndCombiningCharactersInWidgets) {
  Ui ui;
  auto root = vertical();
  root->emplace<Label>("日本語テキスト");
  root->emplace<Label>("cafe\xCC\x81 ok");
  ui.set_root(std::move(root));
  CellBuffer buffer(7, 3);
  ui.render(buffer);
  // Each of these characters takes two cells, so three fit in 7 columns and the cell left over is
  // blank.
  EXPECT_EQ(buffer.row_text(0), "日本語 ");  // the fourth wide character does not fit: wrapped
  EXPECT_EQ(buffer.row_text(1), "テキス ");
  EXPECT_EQ(buffer.row_text(2), "ト     ");
  ui.set_root(nullptr);
  auto second = vertical();
  second->emplace<Label>("cafe\xCC\x81 ok");
  ui.set_root(std::move(second));
  CellBuffer small(8, 1);
  ui.render(small);
  // The two combining bytes join the preceding letter, so the text takes 7 cells and the 8-cell
  // row ends with one blank.
  EXPECT_EQ(small.row_text(0), "cafe\xCC\x81 ok ");  // the accent takes no cell
}

// A screen with a sidebar-like list, an input and two buttons, for focus and key tests.
struct FocusFixture {
  Ui ui;
  Widget* screen;
  TextInput* input;
  Button* run;
  Button* cancel;
  Button* disabled;
  std::vector<std::string> log;
  FocusFixture() {
    auto root = vertical("Screen");
    // Keeps raw pointers into the tree; ui owns the widgets once set_root is called, and the
    // pointers stay valid as long as f lives.
    screen = root.get();
    input = &root->emplace<TextInput>("", "name");
    auto& row = root->add(horizontal());
    run = &row.emplace<Button>("Run", ButtonVariant::primary, [this] { log.push_back("run"); });
    disabled = &row.emplace<Button>("Off", ButtonVariant::secondary, [this] { log.push_back("off"); });
    disabled->set_disabled(true);
    cancel = &row.emplace<Button>("Cancel", ButtonVariant::secondary, [this] { log.push_back("cancel"); });
    ui.set_root(std::move(root));
    ui.bind_global("q", "Quit", [this] { log.push_back("quit"); });
    ui.bind_global("v", "Validate", [this] { log.push_back("global v"); });
    // The first render assigns rectangles, which the click tests need.
    render(ui, 60, 10);
  }
  // Builds a key event from its name and dispatches it through the ui.
  void press(const char* name) { ui.dispatch(key(name)); }
};

TEST(Focus, TabOrderSkipsDisabledAndWraps) {
  FocusFixture f;
  EXPECT_EQ(f.ui.focused(), nullptr);  // a new screen focuses nothing: global keys work at once
  f.press("tab");
  EXPECT_EQ(f.ui.focused(), f.input);
  f.press("tab");
  EXPECT_EQ(f.ui.focused(), f.run);
  f.press("tab");
  EXPECT_EQ(f.ui.focused(), f.cancel);
  f.press("tab");
  // Tab skips the disabled button and wraps from the last focusable widget back to the first.
  EXPECT_EQ(f.ui.focused(), f.input);
  f.press("shift+tab");
  EXPECT_EQ(f.ui.focused(), f.cancel);
  // A disabled widget refuses focus, and focus() reports the refusal by returning false.
  EXPECT_FALSE(f.ui.focus(f.disabled));
  EXPECT_TRUE(f.ui.focus_first_button());
  EXPECT_EQ(f.ui.focused(), f.run);  // the first focusable widget that does not take text
}

TEST(Focus, ClickFocusesAndPresses) {
  FocusFixture f;
  Rect r = f.cancel->rect();
  f.ui.dispatch(MouseEvent{MouseAction::press, MouseButton::left, r.x + 1, r.y + 1});
  EXPECT_EQ(f.ui.focused(), f.cancel);
  EXPECT_EQ(f.log, std::vector<std::string>{"cancel"});
  r = f.disabled->rect();
  f.ui.dispatch(MouseEvent{MouseAction::press, MouseButton::left, r.x + 1, r.y + 1});
  EXPECT_EQ(f.ui.focused(), f.cancel);  // a disabled button takes neither focus nor clicks
  EXPECT_EQ(f.log.size(), 1u);
}

TEST(KeyPrecedence, FocusedWidgetThenContainersThenGlobals) {
  FocusFixture f;
  // Nothing is focused and the screen has no binding yet, so the global table handles the key.
  f.press("v");
  EXPECT_EQ(f.log, std::vector<std::string>{"global v"});
  // The screen binds "v" for itself: it wins over the global table.
  f.screen->bind("v", "Validate here", [&] { f.log.push_back("screen v"); });
  f.press("v");
  EXPECT_EQ(f.log.back(), "screen v");
  // A focused text input takes typed letters before anything else.
  f.ui.focus(f.input);
  f.press("v");
  f.press("q");
  EXPECT_EQ(f.input->value(), "vq");
  // Typing into the focused input triggered no binding, so the log still holds only the two "v"
  // entries.
  EXPECT_EQ(f.log.size(), 2u);
  // A focused button passes letters on to its containers, then to the globals.
  f.ui.focus(f.run);
  f.press("q");
  EXPECT_EQ(f.log.back(), "quit");
  f.press("enter");
  // Enter on the focused button presses it.
  EXPECT_EQ(f.log.back(), "run");
}

TEST(ModalStack, ModalsTakeKeysFocusAndGiveThemBack) {
  FocusFixture f;
  f.ui.focus(f.cancel);
  auto dialog = vertical("Dialog");
  dialog->set_inline_style("width: 30; border: round; background: #000000");
  auto& name = dialog->emplace<TextInput>("", "name");
  auto& ok = dialog->emplace<Button>("OK", ButtonVariant::primary);
  Widget* dialog_ptr = dialog.get();
  // The close binding lives on the dialog itself, so escape works while the dialog holds focus.
  dialog->bind("escape", "Close", [&] { f.ui.close_modal(*dialog_ptr); });
  f.ui.push_modal(std::move(dialog));
  EXPECT_EQ(f.ui.modal_count(), 1u);
  // Opening the modal moves focus into it, to its first focusable widget that does not take text.
  EXPECT_EQ(f.ui.focused(), &ok);  // not the text input
  // Global keys are off while a modal is open; Tab stays inside the modal.
  f.press("q");
  EXPECT_TRUE(f.log.empty());
  f.press("tab");
  EXPECT_EQ(f.ui.focused(), &name);
  f.press("tab");
  EXPECT_EQ(f.ui.focused(), &ok);
  // Clicks outside the modal reach nothing below it.
  Rect r = f.run->rect();
  // A click at the run button's corner hits the screen below the modal and is dropped.
  f.ui.dispatch(MouseEvent{MouseAction::press, MouseButton::left, r.x, r.y});
  EXPECT_TRUE(f.log.empty());
  f.press("escape");
  EXPECT_EQ(f.ui.modal_count(), 0u);
  EXPECT_EQ(f.ui.focused(), f.cancel);  // the screen's focus comes back
  f.press("q");
  EXPECT_EQ(f.log, std::vector<std::string>{"quit"});
}

TEST(ModalStack, ScreenUnderADialogIsDarkened) {
  Ui ui;
  ui.set_root(vertical("Screen"));
  ui.add_style_sheet(StyleSheet::parse("Screen { background: #808080; color: #ffffff; }"));
  CellBuffer plain(20, 6);
  ui.render(plain);
  auto dialog = std::make_unique<Label>("dialog");
  dialog->set_inline_style("width: 8");
  ui.push_modal(std::move(dialog));
  CellBuffer buffer(20, 6);
  ui.render(buffer);
  // The 8-wide dialog is centred: 6 blank cells on the left, 6 on the right.
  EXPECT_EQ(buffer.row_text(2), "      dialog        ");  // centred
  // Cells outside the dialog keep the screen's background darkened by the -0.35 shade.
  EXPECT_EQ(buffer.at(0, 0).style.bg, shade(plain.at(0, 0).style.bg, -0.35));
  ui.pop_modal();
  ui.render(buffer);
  // After the pop, the next render matches the first cell for cell, so no darkening is left.
  EXPECT_EQ(buffer, plain);
}

TEST(ModalStack, AlwaysScopedGlobalsStillWork) {
  FocusFixture f;
  // A binding with the always scope still fires while a modal is open, unlike the fixture's
  // default globals.
  f.ui.bind_global(
      "ctrl+c", "Quit", [&] { f.log.push_back("ctrl+c"); }, GlobalScope::always);
  f.ui.push_modal(vertical());
  f.press("ctrl+c");
  EXPECT_EQ(f.log, std::vector<std::string>{"ctrl+c"});
}

TEST(ModalStack, RemovingTheFocusedWidgetClearsTheFocus) {
  FocusFixture f;
  f.ui.focus(f.cancel);
  // Removing the focused widget from its parent clears the ui's focus, so no pointer to it
  // remains.
  f.cancel->parent()->remove_child(*f.cancel);
  EXPECT_EQ(f.ui.focused(), nullptr);
  f.press("tab");  // must not touch the removed widget
  // With nothing focused, Tab starts again from the first focusable widget.
  EXPECT_EQ(f.ui.focused(), f.input);
}

}  // namespace
}  // namespace korvel::tui
