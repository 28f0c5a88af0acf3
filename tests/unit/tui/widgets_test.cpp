/*
 * Drives each stock widget through a real Ui. The Single harness puts one widget in a vertical
 * root, draws a frame and focuses it. Tests then feed key names, pastes and mouse events through
 * dispatch and read back values, callbacks, the cursor and the drawn text. Layout, scrolling and
 * cell styles are settled in render, so tests call draw() after dispatching before they read
 * rects, offsets or buffer cells. Expected screens are whole buffers with rows joined by newlines,
 * so widths and trailing spaces must match exactly.
 */
#include "korvel/tui/toolkit/widgets.hpp"

#include <gtest/gtest.h>

#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui {
namespace {

using std::chrono::milliseconds;

// One widget alone on a screen of the given size.
template <typename T>
struct Single {
  Ui ui;
  T* widget;
  CellBuffer buffer;
  // The buffer fixes the screen size. The widget pointer is taken before ownership moves into the
  // root, and the first frame is drawn before the widget is focused.
  Single(std::unique_ptr<T> w, int width, int height) : buffer(width, height) {
    widget = w.get();
    auto root = vertical();
    root->add(std::move(w));
    ui.set_root(std::move(root));
    draw();
    ui.focus(widget);
  }
  // Renders a frame and returns the buffer as text, one line per row.
  std::string draw() {
    ui.render(buffer);
    return buffer.to_text();
  }
  // Each name is turned into a key event by key() and dispatched in order to the focused widget.
  void keys(std::initializer_list<const char*> names) {
    for (const char* name : names) ui.dispatch(key(name));
  }
  // A left-button press at screen cell (x, y). Coordinates are absolute, so tests depend on where
  // the root places the widget.
  void click(int x, int y) { ui.dispatch(MouseEvent{MouseAction::press, MouseButton::left, x, y}); }
};

// A label keeps its wrap between frames: a new text must still be measured and drawn anew, at
// each width it is given.
TEST(LabelWrap, NewTextAndNewWidthAreNotServedFromTheLastWrap) {
  Label label(Text("alpha beta gamma"));
  EXPECT_EQ(label.measure(40).width, 16);
  EXPECT_EQ(label.measure(40).height, 1);
  // At 10 columns "alpha beta" just fits and "gamma" wraps, giving two rows. Measuring at 40 again
  // must return one row, not the cached wrap.
  EXPECT_EQ(label.measure(10).height, 2);
  EXPECT_EQ(label.measure(40).height, 1);
  label.set_text(Text("one two three four five six"));
  EXPECT_EQ(label.measure(40).width, 27);
  // The new text wraps at 10 as "one two", "three four" and "five six", giving three rows.
  EXPECT_EQ(label.measure(10).height, 3);
  label.set_text(Text(""));
  // An empty text still takes one row, zero cells wide.
  EXPECT_EQ(label.measure(40), (Size{0, 1}));

  auto owned = std::make_unique<Label>(Text("first words here"));
  Label* shown = owned.get();
  Single<Label> s(std::move(owned), 8, 4);
  // At 8 columns each word gets its own row, padded to the buffer width. After set_text, the next
  // frame shows only the new text, with blank rows below it.
  EXPECT_EQ(s.draw(), "first   \nwords   \nhere    \n        ");
  shown->set_text(Text("next"));
  EXPECT_EQ(s.draw(), "next    \n        \n        \n        ");
}

TEST(TextInputEditing, KeySequences) {
  struct Case {
    const char* initial;
    std::vector<const char*> keys;
    const char* value;
    int cursor;
  };
  // Cursor positions count graphemes. After left on 日本 the cursor is at 1, and backspace removes
  // 日. A backspace at the start and a delete at the end change nothing. ctrl+u removes all text
  // before the cursor and ctrl+k all text after it. In the last case, left clamps at 0, so the
  // space lands at 1.
  const Case cases[] = {
      {"", {"a", "b", "c"}, "abc", 3},
      {"abc", {"left", "x"}, "abxc", 3},
      {"abc", {"home", "x"}, "xabc", 1},
      {"abc", {"home", "end", "x"}, "abcx", 4},
      {"abc", {"backspace"}, "ab", 2},
      {"abc", {"home", "backspace"}, "abc", 0},
      {"abc", {"home", "delete"}, "bc", 0},
      {"abc", {"delete"}, "abc", 3},
      {"hello world", {"left", "left", "ctrl+u"}, "ld", 0},
      {"hello world", {"home", "right", "ctrl+k"}, "h", 1},
      {"日本", {"left", "backspace"}, "本", 0},   // one wide grapheme at a time
      {"cafe\xCC\x81", {"backspace"}, "caf", 3},  // e and its accent go together
      {"ab", {"left", "left", "left", "right", "space"}, "a b", 2},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh input and screen, so no state carries between cases.
    Single<TextInput> s(std::make_unique<TextInput>(c.initial), 30, 3);
    for (const char* k : c.keys) s.ui.dispatch(key(k));
    EXPECT_EQ(s.widget->value(), c.value) << c.initial;
    EXPECT_EQ(s.widget->cursor_position(), c.cursor) << c.initial;
  }
}

TEST(TextInputEditing, ChangeAndSubmitActions) {
  Single<TextInput> s(std::make_unique<TextInput>(), 30, 3);
  std::vector<std::string> changes;
  std::string submitted;
  s.widget->set_on_change([&](const std::string& v) { changes.push_back(v); });
  s.widget->set_on_submit([&](const std::string& v) { submitted = v; });
  // Cursor moves fire no change callback, and enter submits the current value, so only the two
  // edits appear in changes.
  s.keys({"o", "k", "left", "right", "enter"});
  EXPECT_EQ(changes, (std::vector<std::string>{"o", "ok"}));
  EXPECT_EQ(submitted, "ok");
}

TEST(TextInputEditing, PasteInsertsOneLine) {
  Single<TextInput> s(std::make_unique<TextInput>("[]"), 30, 3);
  s.keys({"left"});
  // The paste lands between the brackets. CR LF and the tab each become one space and the escape
  // is dropped, giving "a b c". The cursor ends after it at 1 + 5 = 6.
  s.ui.dispatch(PasteEvent{"a\r\nb\tc\x1b"});
  EXPECT_EQ(s.widget->value(), "[a b c]");
  EXPECT_EQ(s.widget->cursor_position(), 6);
}

TEST(TextInputEditing, ReadOnlyMovesButNeverChanges) {
  Single<TextInput> s(std::make_unique<TextInput>("fixed"), 30, 3);
  // In read-only mode, home still moves the cursor to 0. Delete, typing, ctrl+u and paste leave
  // the value as it is.
  s.widget->set_read_only(true);
  s.keys({"home", "delete", "x", "ctrl+u"});
  s.ui.dispatch(PasteEvent{"pasted"});
  EXPECT_EQ(s.widget->value(), "fixed");
  EXPECT_EQ(s.widget->cursor_position(), 0);
  EXPECT_FALSE(s.widget->takes_text());
  s.draw();
  EXPECT_FALSE(s.ui.cursor().has_value());  // no terminal cursor in a read-only input
}

TEST(TextInputDrawing, PlaceholderCursorAndHorizontalScroll) {
  Single<TextInput> s(std::make_unique<TextInput>("", "Search tables"), 12, 3);
  // Border (1) and padding (1) on each side leave 8 columns of text.
  EXPECT_EQ(s.draw(), "╭──────────╮\n│ Search … │\n╰──────────╯");
  // The terminal cursor sits after the border and padding, at column 2 of the text row.
  EXPECT_EQ(s.ui.cursor(), (Point{2, 1}));
  for (char c : std::string("abcdefghij")) s.ui.dispatch(key(std::string(1, c)));
  s.draw();
  EXPECT_EQ(s.buffer.row_text(1), "│ defghij  │");  // scrolled: the cursor stays in view
  // The view scrolls to offset 3, leaving seven letters and an empty cell for the cursor at column
  // 2 + (10 - 3) = 9.
  EXPECT_EQ(s.ui.cursor(), (Point{9, 1}));
  s.keys({"home"});
  s.draw();
  EXPECT_EQ(s.buffer.row_text(1), "│ abcdefgh │");
  EXPECT_EQ(s.ui.cursor(), (Point{2, 1}));
  // A click puts the cursor under the pointer.
  s.click(5, 1);
  // Column 5 minus the text start at 2 gives position 3, now that home has scrolled the view back
  // to 0.
  EXPECT_EQ(s.widget->cursor_position(), 3);
}

TEST(Buttons, LabelsVariantsAndDisabledState) {
  int presses = 0;
  Single<Button> s(std::make_unique<Button>("Run", ButtonVariant::primary, [&] { ++presses; }), 20, 3);
  // A raised block at least 10 cells wide, the label centred.
  EXPECT_EQ(s.draw(), "▔▔▔▔▔▔▔▔▔▔          \n   Run              \n▁▁▁▁▁▁▁▁▁▁          ");
  EXPECT_EQ(s.buffer.at(4, 1).style.bg, s.buffer.at(0, 0).style.bg);
  EXPECT_TRUE(s.widget->has_class("button-primary"));
  // Enter, space and a click each press the button once, giving 3. Once it is disabled, press()
  // returns false and a click adds nothing.
  s.keys({"enter", "space"});
  s.click(3, 1);
  EXPECT_EQ(presses, 3);
  s.widget->set_disabled(true);
  EXPECT_FALSE(s.widget->press());
  s.click(3, 1);
  EXPECT_EQ(presses, 3);
}

TEST(Toggles, CheckboxAndRadioSet) {
  Single<Checkbox> box(std::make_unique<Checkbox>("Overwrite", false), 20, 1);
  std::vector<bool> seen;
  box.widget->set_on_change([&](bool on) { seen.push_back(on); });
  EXPECT_EQ(box.draw(), " ☐ Overwrite        ");
  // Space and then a click on the label each flip the box, and on_change reports each new state:
  // true, then false.
  box.keys({"space"});
  EXPECT_EQ(box.draw(), " ☑ Overwrite        ");
  box.click(3, 0);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));

  Single<RadioSet> radio(
      std::make_unique<RadioSet>(std::vector<std::string>{"ssot", "db"}, LayoutDirection::horizontal), 20, 1);
  std::vector<int> chosen;
  radio.widget->set_on_change([&](int i) { chosen.push_back(i); });
  EXPECT_EQ(radio.draw(), " ◉ ssot  ○ db       ");
  radio.keys({"right", "right", "down"});  // stops at the end; Down is not its direction
  EXPECT_EQ(radio.draw(), " ○ ssot  ◉ db       ");
  // The click at column 2 falls within the first option and selects index 0. chosen holds only
  // real changes: the second right and the down did not move the selection.
  radio.click(2, 0);
  EXPECT_EQ(chosen, (std::vector<int>{1, 0}));
}

TEST(Selects, DropDownOpensChoosesAndCloses) {
  Single<Select> s(std::make_unique<Select>(std::vector<std::string>{"postgres", "yandex", "excel"}), 20, 10);
  std::vector<int> chosen;
  s.widget->set_on_change([&](int i) { chosen.push_back(i); });
  EXPECT_NE(s.draw().find("postgres"), std::string::npos);
  // Enter opens the list as a modal overlay on the Ui.
  s.keys({"enter"});
  ASSERT_TRUE(s.widget->is_open());
  EXPECT_EQ(s.ui.modal_count(), 1u);
  // Two downs move from postgres to excel. Enter chooses it and closes the overlay.
  s.keys({"down", "down", "enter"});
  EXPECT_FALSE(s.widget->is_open());
  EXPECT_EQ(s.widget->value(), "excel");
  EXPECT_EQ(s.ui.focused(), s.widget);  // focus back on the select
  // Escape closes without a choice; a click on an option chooses it.
  s.keys({"enter", "escape"});
  EXPECT_EQ(s.ui.modal_count(), 0u);
  EXPECT_EQ(s.widget->value(), "excel");
  // Space also opens the list. A frame must be drawn so that the overlay has a content rect to
  // click.
  s.keys({"space"});
  s.draw();
  Widget* overlay = s.ui.top_modal();
  ASSERT_NE(overlay, nullptr);
  // Row 1 of the overlay's content is the second option, yandex. The escape above added nothing to
  // chosen.
  s.click(overlay->content_rect().x, overlay->content_rect().y + 1);
  EXPECT_EQ(s.widget->value(), "yandex");
  EXPECT_EQ(chosen, (std::vector<int>{2, 1}));
  // A click outside the open list closes it.
  s.keys({"enter"});
  s.draw();
  // The bottom-right screen cell lies outside the open list.
  s.click(19, 9);
  EXPECT_EQ(s.ui.modal_count(), 0u);
}

TEST(Selects, ClosingTheScreenWithTheListOpenIsSafe) {
  Single<Select> s(std::make_unique<Select>(std::vector<std::string>{"a", "b"}), 20, 10);
  s.keys({"enter"});
  ASSERT_EQ(s.ui.modal_count(), 1u);
  s.ui.set_root(nullptr);  // destroys the select, which closes its list
  EXPECT_EQ(s.ui.modal_count(), 0u);
}

TEST(OptionLists, HighlightScrollsAndChooses) {
  std::vector<Text> items;
  for (int i = 0; i < 10; ++i) items.emplace_back("item " + std::to_string(i));
  auto list = std::make_unique<OptionList>(items);
  list->set_inline_style("height: 4");
  // Ten items in a list held to 4 rows by an inline height.
  Single<OptionList> s(std::move(list), 10, 4);
  int chosen = -1;
  s.widget->set_on_choose([&](int i) { chosen = i; });
  s.keys({"down", "down", "down", "down", "down"});
  s.draw();
  EXPECT_EQ(s.widget->highlighted(), 5);
  // Keeping highlight 5 on the last of 4 visible rows gives offset 5 - 4 + 1 = 2, so screen row 3
  // shows item 5.
  EXPECT_EQ(s.widget->scroll_offset(), 2);
  EXPECT_EQ(s.buffer.row_text(3), "item 5    ");
  s.keys({"end", "enter"});
  // end moves to the last item, and enter reports 9 through on_choose.
  EXPECT_EQ(chosen, 9);
  s.keys({"home"});
  s.draw();
  EXPECT_EQ(s.widget->scroll_offset(), 0);
  // With the offset back at 0, screen row 2 is item 2, and a click chooses it.
  s.click(0, 2);
  EXPECT_EQ(chosen, 2);
}

TEST(ScrollViews, ScrollbarKeysWheelAndFocusReveal) {
  auto view = std::make_unique<ScrollView>();
  std::vector<Button*> buttons;
  for (int i = 0; i < 5; ++i) buttons.push_back(&view->emplace<Button>("B" + std::to_string(i)));
  // Five buttons, each three rows tall, fill 15 rows in a 6-row view.
  Single<ScrollView> s(std::move(view), 12, 6);
  s.draw();
  EXPECT_FALSE(s.widget->can_focus());  // its buttons take the focus; their unused keys reach it
  s.ui.focus(buttons[1]);
  s.draw();
  EXPECT_EQ(s.widget->max_scroll(), 9);     // 15 rows of buttons in 6
  // The scrollbar takes the last column, 11, and its thumb sits at row 0 while the offset is 0.
  EXPECT_EQ(s.buffer.at(11, 0).text, "┃");  // the thumb at the top of the bar
  s.keys({"pagedown"});
  EXPECT_EQ(s.widget->scroll_offset(), 5);
  s.ui.dispatch(MouseEvent{MouseAction::wheel_up, MouseButton::none, 2, 2});
  // pagedown scrolls to 5, and one wheel-up step then takes it to 2.
  EXPECT_EQ(s.widget->scroll_offset(), 2);
  s.keys({"end"});
  s.draw();
  // end scrolls to the maximum of 9, so the thumb reaches the bottom row and the last button ends
  // at the view's bottom edge.
  EXPECT_EQ(s.buffer.at(11, 5).text, "┃");
  EXPECT_EQ(buttons[4]->rect().bottom(), 6);
  // Focusing a widget out of view scrolls it into view.
  s.ui.focus(buttons[0]);
  s.draw();
  EXPECT_EQ(s.widget->scroll_offset(), 0);
  EXPECT_EQ(buttons[0]->rect().y, 0);
}

TEST(ScrollViews, FollowsTheEndAsContentGrows) {
  Single<ScrollView> s(std::make_unique<ScrollView>(), 10, 3);
  // scroll_to_end before any content turns on following, so each added label moves the offset to
  // the new end.
  s.widget->scroll_to_end();
  for (int i = 0; i < 6; ++i) {
    s.widget->emplace<Label>("line " + std::to_string(i));
    s.draw();
  }
  EXPECT_EQ(s.widget->scroll_offset(), 3);
  EXPECT_EQ(s.buffer.row_text(2).substr(0, 6), "line 5");
  ASSERT_TRUE(s.ui.focus(s.widget));  // focusable now that there is something to scroll
  s.keys({"up"});                     // the user scrolls up: following stops
  s.widget->emplace<Label>("line 6");
  s.draw();
  // With following off, the new line leaves the offset at 2, where up put it.
  EXPECT_EQ(s.widget->scroll_offset(), 2);
}

std::unique_ptr<DataTable> table_of(int rows) {
  // Builds a two-column table whose type cell is integer on even rows and text on odd ones.
  auto table = std::make_unique<DataTable>();
  table->set_columns({"name", "type"});
  for (int i = 0; i < rows; ++i)
    table->add_row({Text("col" + std::to_string(i)), Text(i % 2 ? "text" : "integer")});
  return table;
}

TEST(DataTables, ColumnsFitTheirContent) {
  Single<DataTable> s(table_of(2), 24, 4);
  // Each column is as wide as its widest cell, header included: 4 for name and 7 for integer. Rows
  // are drawn with one leading space and two spaces between columns.
  EXPECT_EQ(s.widget->column_widths(), (std::vector<int>{4, 7}));
  EXPECT_EQ(s.draw(),
            " name  type             \n"
            " col0  integer          \n"
            " col1  text             \n"
            "                        ");
}

TEST(DataTables, CursorMovesAndRowsScroll) {
  Single<DataTable> s(table_of(20), 24, 6);  // a header and 5 visible rows
  std::vector<int> cursor_moves;
  int chosen = -1;
  s.widget->set_on_cursor([&](int r) { cursor_moves.push_back(r); });
  s.widget->set_on_choose([&](int r) { chosen = r; });
  s.keys({"down", "down", "down", "down", "down", "down"});
  s.draw();
  // Six downs put the cursor on row 6. With 5 visible rows the offset becomes 6 - 5 + 1 = 2, so
  // screen row 5 shows col6.
  EXPECT_EQ(s.widget->cursor_row(), 6);
  EXPECT_EQ(s.widget->scroll_offset(), 2);
  EXPECT_EQ(s.buffer.row_text(5).substr(0, 6), " col6 ");
  s.keys({"pagedown", "end"});
  s.draw();
  // pagedown and then end reach the last row, 19, with offset 20 - 5 = 15.
  EXPECT_EQ(s.widget->cursor_row(), 19);
  EXPECT_EQ(s.widget->scroll_offset(), 15);
  s.keys({"up", "home", "up"});
  // up moves from 19, home goes to 0, and an up at 0 stays there. The last cursor callback reports
  // 0.
  EXPECT_EQ(s.widget->cursor_row(), 0);
  EXPECT_EQ(cursor_moves.back(), 0);
  s.keys({"enter"});
  EXPECT_EQ(chosen, 0);
  s.draw();
  s.click(3, 3);  // the third visible row
  EXPECT_EQ(s.widget->cursor_row(), 2);
  s.ui.dispatch(MouseEvent{MouseAction::wheel_down, MouseButton::none, 3, 3});
  // One wheel step scrolls the rows from 0 to 3.
  EXPECT_EQ(s.widget->scroll_offset(), 3);
  EXPECT_EQ(s.widget->cursor_row(), 2);  // the wheel scrolls without moving the cursor
}

TEST(DataTables, ZebraStripesAndCursorStyle) {
  Single<DataTable> s(table_of(4), 24, 5);
  s.ui.add_style_sheet(StyleSheet::parse(R"(
    DataTable > .datatable--odd-row { background: #010101; }
    DataTable > .datatable--cursor { background: #020202; }
  )"));
  // With the cursor on row 2, data rows 0 to 2 appear on screen rows 1 to 3, below the header.
  s.widget->set_cursor_row(2);
  s.draw();
  EXPECT_EQ(s.buffer.at(5, 1).style.bg, Color{});              // row 0
  EXPECT_EQ(s.buffer.at(5, 2).style.bg, Color::rgb(1, 1, 1));  // row 1, striped
  EXPECT_EQ(s.buffer.at(5, 3).style.bg, Color::rgb(2, 2, 2));  // row 2, the cursor
  s.widget->set_zebra(false);
  s.draw();
  // With zebra off, row 1 loses its striped background.
  EXPECT_EQ(s.buffer.at(5, 2).style.bg, Color{});
}

// A coloured cell (a red failure) keeps its colour on other rows and on an unfocused cursor, and
// takes the cursor's own colour on the focused cursor's bar.
TEST(DataTables, FocusedCursorRowTakesItsOwnTextColour) {
  auto table = std::make_unique<DataTable>();
  table->set_columns({"status"});
  table->add_row({Text("failure", Style::foreground(Color::rgb(200, 0, 0)))});
  table->add_row({Text("failure", Style::foreground(Color::rgb(200, 0, 0)))});
  Single<DataTable> s(std::move(table), 12, 3);
  s.ui.add_style_sheet(StyleSheet::parse(R"(
    DataTable > .datatable--cursor { background: #020202; }
    DataTable:focus > .datatable--cursor { background: #0000ff; color: #eeeeee; }
  )"));
  s.draw();
  EXPECT_EQ(s.buffer.at(2, 1).style.fg, Color::rgb(0xee, 0xee, 0xee));  // the focused cursor
  EXPECT_EQ(s.buffer.at(2, 2).style.fg, Color::rgb(200, 0, 0));
  // Without focus only the plain cursor rule applies: its background shows, and the cell keeps its
  // own red.
  s.ui.focus(nullptr);
  s.draw();
  EXPECT_EQ(s.buffer.at(2, 1).style.bg, Color::rgb(2, 2, 2));
  EXPECT_EQ(s.buffer.at(2, 1).style.fg, Color::rgb(200, 0, 0));
}

TEST(DataTables, WithoutColoursTheCursorIsReversed) {
  Single<DataTable> s(table_of(3), 24, 5);
  s.draw();
  EXPECT_FALSE(s.buffer.at(2, 1).style.reverse);
  // In monochrome mode the cursor row is shown reversed instead of coloured.
  s.ui.set_monochrome(true);
  s.draw();
  EXPECT_TRUE(s.buffer.at(2, 1).style.reverse);   // the cursor row
  EXPECT_TRUE(s.buffer.at(5, 1).style.reverse);   // gaps between cells included
  EXPECT_FALSE(s.buffer.at(2, 2).style.reverse);  // the others
}

TEST(ProgressBars, PercentAndFill) {
  struct Case {
    double total;
    double progress;
    int percent;
  };
  // 1 of 3 gives 33, over-full progress gives 100, negative progress gives 0, and a zero or
  // negative total gives 0.
  const Case cases[] = {{100, 40, 40}, {3, 1, 33}, {10, 15, 100}, {10, -1, 0}, {0, 5, 0}, {-4, 1, 0}};
  for (const Case& c : cases) {
    ProgressBar bar(c.total);
    bar.set_progress(c.progress);
    EXPECT_EQ(bar.percent(), c.percent) << c.total << " " << c.progress;
  }
  auto bar = std::make_unique<ProgressBar>(100.0);
  bar->set_inline_style("width: 15");
  bar->set_progress(50);
  Single<ProgressBar> s(std::move(bar), 20, 1);
  s.draw();
  // At width 15 the bar takes 10 cells, followed by two spaces and the percentage. At 50%, cells 0
  // to 4 are filled.
  EXPECT_EQ(s.buffer.row_text(0), "━━━━━━━━━━  50%     ");
  EXPECT_NE(s.buffer.at(0, 0).style, s.buffer.at(9, 0).style);  // filled and empty parts differ
  EXPECT_EQ(s.buffer.at(4, 0).style, s.buffer.at(0, 0).style);
}

TEST(LoadingIndicators, AnimateOnlyWhileDisplayed) {
  // A hand-driven clock, so the two frames differ only because the test moved time on.
  Ui::Clock::time_point now{};
  Single<LoadingIndicator> s(std::make_unique<LoadingIndicator>("Loading"), 12, 1);
  s.ui.set_clock([&] { return now; });
  std::string first = s.draw();
  now += milliseconds(120);
  std::string second = s.draw();
  EXPECT_NE(first, second);
  EXPECT_NE(second.find("Loading"), std::string::npos);
  // While the indicator is shown, the Ui asks to be redrawn every 120 ms.
  EXPECT_EQ(s.ui.animation_interval(), milliseconds(120));
  s.widget->set_inline_style("display: none");
  s.draw();
  EXPECT_FALSE(s.ui.animation_interval().has_value());  // hidden: no redraws, no CPU
}

}  // namespace
}  // namespace korvel::tui
