#pragma once

// The widget kinds screens are built from. Each draws with its computed style and the styles of
// its parts (named below), so style sheets decide the look; the toolkit's default sheet gives
// every kind a finished look of its own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvel/tui/toolkit/widget.hpp"
#include "korvel/util/console.hpp"

namespace korvel::tui {

using util::Text;

// Text, wrapped at the content width, aligned by `text-align`; spans keep their own colours and
// attributes over the widget's text style.
class Label : public Widget {
 public:
  explicit Label(Text text = {}, std::string type = "Label");
  Label& set_text(Text text);
  const Text& text() const { return m_text; }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;

 private:
  // The text's widest line and its wrap at the last width asked for: a layout pass measures a
  // label several times at the same width, and a long text (a job's output) is costly to wrap.
  int text_width() const;
  const std::vector<Text>& wrapped(int width) const;

  Text m_text;
  mutable int m_text_width = -1;
  mutable int m_wrap_width = -1;
  mutable std::vector<Text> m_wrapped;
};

enum class ButtonVariant : std::uint8_t { normal, primary, secondary, warning };

// A push button: Enter, Space or a click presses it. A disabled button is skipped by the focus
// chain and ignores presses. Variants carry the classes "button-primary", "button-secondary" and
// "button-warning".
class Button : public Widget {
 public:
  explicit Button(std::string label, ButtonVariant variant = ButtonVariant::normal,
                  std::function<void()> on_press = {});
  Button& set_label(std::string label);
  const std::string& label() const { return m_label; }
  Button& set_on_press(std::function<void()> on_press);
  // Runs the press action unless disabled; returns whether it ran.
  bool press();
  bool can_focus() const override { return true; }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  std::string m_label;
  std::function<void()> m_on_press;
};

// One line of editable text. Keys: Left/Right, Home/End (also Ctrl+A/Ctrl+E), Backspace,
// Delete, Ctrl+U (delete to the start), Ctrl+K (delete to the end), Enter (submit, when a submit
// action is set); pasted text is inserted with line breaks turned into spaces. Long text scrolls
// horizontally to keep the cursor in view. A read-only input moves its cursor but never changes.
// Parts: "input--placeholder".
class TextInput : public Widget {
 public:
  explicit TextInput(std::string value = {}, std::string placeholder = {});
  const std::string& value() const { return m_value; }
  // Replaces the text and puts the cursor at its end. Does not call the change action.
  TextInput& set_value(std::string value);
  TextInput& set_placeholder(std::string placeholder);
  TextInput& set_read_only(bool read_only);
  bool read_only() const { return m_read_only; }
  // Shows every character as "•".
  TextInput& set_password(bool password);
  TextInput& set_on_change(std::function<void(const std::string&)> on_change);
  TextInput& set_on_submit(std::function<void(const std::string&)> on_submit);
  // Cursor position in graphemes from the start.
  int cursor_position() const { return m_cursor; }
  void set_cursor_position(int position);
  // First visible column of the text (horizontal scroll), as of the last layout.
  int scroll_offset() const { return m_scroll; }

  bool can_focus() const override { return true; }
  bool takes_text() const override { return !m_read_only; }
  std::vector<std::string_view> parts() const override { return {"input--placeholder"}; }
  Size measure(int max_width) const override;
  void layout(const Rect& rect, const Rect& clip) override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_paste(const PasteEvent& paste) override;
  bool on_mouse(const MouseEvent& mouse) override;
  std::optional<Point> cursor() const override;

 private:
  std::string shown_text() const;
  // Byte offset of grapheme `index` in the value.
  std::size_t byte_offset(int index) const;
  int grapheme_count() const;
  int cursor_column() const;  // cells from the start of the text to the cursor
  void insert(std::string_view text);
  void erase_range(int from, int to);
  void changed();

  std::string m_value;
  std::string m_placeholder;
  int m_cursor = 0;
  int m_scroll = 0;
  bool m_read_only = false;
  bool m_password = false;
  std::function<void(const std::string&)> m_on_change;
  std::function<void(const std::string&)> m_on_submit;
};

// "☐ label" / "☑ label"; Space, Enter or a click toggles it. Parts: "toggle--button".
class Checkbox : public Widget {
 public:
  explicit Checkbox(std::string label, bool checked = false);
  bool checked() const { return m_checked; }
  // Sets the state without calling the change action.
  Checkbox& set_checked(bool checked);
  Checkbox& set_on_change(std::function<void(bool)> on_change);
  void toggle();
  bool can_focus() const override { return true; }
  std::vector<std::string_view> parts() const override { return {"toggle--button"}; }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  std::string m_label;
  bool m_checked;
  std::function<void(bool)> m_on_change;
};

// One choice among options shown as "◉ a  ○ b"; the arrow keys of its direction (Up/Down or
// Left/Right) move the choice, a click chooses. Parts: "toggle--button", "radio--highlight".
class RadioSet : public Widget {
 public:
  RadioSet(std::vector<std::string> options, LayoutDirection direction = LayoutDirection::vertical,
           int selected = 0);
  int selected() const { return m_selected; }
  const std::vector<std::string>& options() const { return m_options; }
  // Sets the choice (clamped to the options) without calling the change action.
  RadioSet& set_selected(int index);
  RadioSet& set_on_change(std::function<void(int)> on_change);
  bool can_focus() const override { return true; }
  std::vector<std::string_view> parts() const override { return {"toggle--button", "radio--highlight"}; }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  Rect option_rect(int index) const;
  void choose(int index);

  std::vector<std::string> m_options;
  LayoutDirection m_direction;
  int m_selected;
  std::function<void(int)> m_on_change;
};

// A vertical list of rows with a highlighted one: Up/Down, Home/End, PageUp/PageDown move the
// highlight (the list scrolls to keep it visible), Enter or a click chooses it.
// Parts: "list-item--selected" (the highlighted row), "list-item--disabled".
class OptionList : public Widget {
 public:
  explicit OptionList(std::vector<Text> items = {});
  OptionList& set_items(std::vector<Text> items);
  const std::vector<Text>& items() const { return m_items; }
  int highlighted() const { return m_highlight; }
  OptionList& set_highlighted(int index);
  // Called with the chosen row's index.
  OptionList& set_on_choose(std::function<void(int)> on_choose);
  int scroll_offset() const { return m_scroll; }

  bool can_focus() const override { return true; }
  std::vector<std::string_view> parts() const override { return {"list-item--selected"}; }
  Size measure(int max_width) const override;
  void layout(const Rect& rect, const Rect& clip) override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  void keep_highlight_visible();
  std::vector<Text> m_items;
  int m_highlight = 0;
  int m_scroll = 0;
  std::function<void(int)> m_on_choose;
};

// A drop-down choice among fixed values: shows the current value with "▼"; Enter, Space, Down or
// a click opens the list as an overlay under it (a modal of the interface), where Enter or a
// click chooses and Escape or a click outside closes it.
class Select : public Widget {
 public:
  explicit Select(std::vector<std::string> options, int selected = 0);
  ~Select() override;
  int selected() const { return m_selected; }
  const std::string& value() const;
  const std::vector<std::string>& options() const { return m_options; }
  Select& set_selected(int index);
  Select& set_on_change(std::function<void(int)> on_change);
  bool is_open() const { return m_overlay != nullptr; }
  void open();

  bool can_focus() const override { return true; }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  std::vector<std::string> m_options;
  int m_selected;
  std::function<void(int)> m_on_change;
  Widget* m_overlay = nullptr;
  Ui* m_overlay_ui = nullptr;
};

// A vertical container whose children may be taller than it: it scrolls (Up/Down, PageUp/
// PageDown, Home/End while focused, the wheel anywhere over it) and shows a scrollbar in its
// rightmost column while the content does not fit. A focused child is scrolled into view.
// Parts: "scrollbar", "scrollbar--thumb".
class ScrollView : public Widget {
 public:
  explicit ScrollView(std::string type = "ScrollView");
  int scroll_offset() const { return m_scroll; }
  int max_scroll() const { return std::max(0, m_virtual_height - m_content.height); }
  void scroll_to(int offset);
  void scroll_by(int delta) { scroll_to(m_scroll + delta); }
  // Scrolls to the end now and keeps following the end as content is added, until the user
  // scrolls up.
  void scroll_to_end();

  // Focusable only when there is something to scroll and nothing inside can take the focus (the
  // keys of a focused child that it does not use reach the view anyway).
  bool can_focus() const override;
  std::vector<std::string_view> parts() const override { return {"scrollbar", "scrollbar--thumb"}; }
  void layout(const Rect& rect, const Rect& clip) override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;
  bool reveal(const Rect& target) override;

 private:
  int m_scroll = 0;
  int m_virtual_height = 0;
  bool m_follow_end = false;
  bool m_bar = false;
};

// Rows under a header, with a row cursor, zebra stripes and columns as wide as their widest
// cell. Keys: Up/Down, PageUp/PageDown, Home/End move the cursor (the rows scroll to keep it in
// view), Enter chooses the cursor row; a click moves the cursor, the wheel scrolls.
// Parts: "datatable--header", "datatable--cursor", "datatable--even-row", "datatable--odd-row".
class DataTable : public Widget {
 public:
  DataTable();
  DataTable& set_columns(std::vector<std::string> columns);
  DataTable& add_row(std::vector<Text> cells);
  DataTable& set_rows(std::vector<std::vector<Text>> rows);
  void clear_rows();
  std::size_t row_count() const { return m_rows.size(); }
  const std::vector<Text>& row(std::size_t index) const { return m_rows[index]; }
  int cursor_row() const { return m_cursor; }
  DataTable& set_cursor_row(int row);
  int scroll_offset() const { return m_scroll; }
  DataTable& set_zebra(bool on);
  DataTable& set_on_cursor(std::function<void(int)> on_cursor);
  DataTable& set_on_choose(std::function<void(int)> on_choose);
  // Widths of the columns as drawn (content widths, without the cell padding).
  std::vector<int> column_widths() const;

  bool can_focus() const override { return true; }
  std::vector<std::string_view> parts() const override {
    return {"datatable--header", "datatable--cursor", "datatable--even-row", "datatable--odd-row"};
  }
  Size measure(int max_width) const override;
  void layout(const Rect& rect, const Rect& clip) override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  bool on_key(const KeyEvent& key) override;
  bool on_mouse(const MouseEvent& mouse) override;

 private:
  int body_height() const { return std::max(0, m_content.height - 1); }
  void move_cursor(int row);
  void keep_cursor_visible();

  std::vector<std::string> m_columns;
  std::vector<std::vector<Text>> m_rows;
  int m_cursor = 0;
  int m_scroll = 0;
  bool m_zebra = true;
  std::function<void(int)> m_on_cursor;
  std::function<void(int)> m_on_choose;
};

// A bar of "━" cells filled in proportion to progress / total, followed by the percent
// right-aligned in 5 cells. A total of 0 or less shows an empty bar and 0%.
// Parts: "bar--bar", "bar--complete", "bar--percentage".
class ProgressBar : public Widget {
 public:
  explicit ProgressBar(double total = 100.0, bool show_percentage = true);
  ProgressBar& set_total(double total);
  ProgressBar& set_progress(double progress);
  double progress() const { return m_progress; }
  double total() const { return m_total; }
  // The integer percent shown: progress clamped into 0..total, as a share of total.
  int percent() const;
  std::vector<std::string_view> parts() const override {
    return {"bar--bar", "bar--complete", "bar--percentage"};
  }
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;

 private:
  double m_total;
  double m_progress = 0.0;
  bool m_show_percentage;
};

// Three pulsing dots, optionally followed by text, animated while displayed (the interface redraws
// it every 120 ms and not at all once it is hidden).
class LoadingIndicator : public Widget {
 public:
  explicit LoadingIndicator(std::string text = {});
  LoadingIndicator& set_text(std::string text);
  // The spinner frame shown at `time`.
  static std::string_view frame_at(std::chrono::steady_clock::time_point time);
  Size measure(int max_width) const override;
  void draw(CellBuffer& buffer, const Rect& content) const override;
  std::optional<std::chrono::milliseconds> animation_interval() const override;

 private:
  std::string m_text;
};

}  // namespace korvel::tui
