/*
 * Implements the stock widgets on top of Widget: each reports its content size in measure(),
 * paints inside its content box in draw() using part_style() colours, and turns keys and clicks
 * into state changes in on_key() and on_mouse(). State changes call refresh() to ask the interface
 * for a frame, and several handlers copy a user callback before calling it because the callback
 * may destroy the widget. The scrolling widgets override layout() to clamp their scroll offset
 * once their content box is known. Select opens a SelectOverlay list as an anchored modal through
 * its Ui; the overlay reports the chosen index back to the Select and closes itself.
 */
#include "korvel/tui/toolkit/widgets.hpp"

#include <algorithm>
#include <cmath>

#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui {

namespace {

// No free space, or negative free space from overflowing content, starts at the left or top edge.
// Example: 5 free cells centred gives an offset of 2.
int offset_for(Align align, int free) {
  if (free <= 0) return 0;
  return align == Align::center ? free / 2 : align == Align::end ? free : 0;
}

// Draws one line of styled text in `width` cells from (x, y), aligned; spans lie over `base`.
void draw_text_line(CellBuffer& buffer, const Rect& clip, int x, int y, int width, const Text& line,
                    const Style& base, Align align) {
  // Alignment uses the total cell width of all spans; text is cut to this one row.
  int used = 0;
  for (const util::Span& span : line.spans()) used += text_width(span.text);
  int cx = x + offset_for(align, width - used);
  Rect line_clip = clip.intersect({x, y, width, 1});
  for (const util::Span& span : line.spans()) {
    Style style = base + span.style;
    // A span without its own background draws none, so fills made earlier (widget background,
    // selection bars) stay visible under the text.
    if (!span.style.bg.is_set()) style.bg = {};
    cx = buffer.put_text(cx, y, span.text, style, line_clip);
  }
}

void draw_plain_line(CellBuffer& buffer, const Rect& clip, int x, int y, int width, std::string_view text,
                     const Style& style, Align align) {
  // Text too wide is shortened with ellipsize() before alignment, so it never needs clipping
  // across the width.
  std::string shown = ellipsize(text, width);
  int cx = x + offset_for(align, width - text_width(shown));
  buffer.put_text(cx, y, shown, style, clip.intersect({x, y, width, 1}));
}

// Widget::render already filled the background; text drawn with this style keeps that fill and any
// bar overlaid on it.
Style without_bg(Style style) {
  style.bg = {};
  return style;
}

bool is_left_press(const MouseEvent& mouse) {
  return mouse.action == MouseAction::press && mouse.button == MouseButton::left;
}

// Scrollbar in column `x` from `top` over `height` rows for `total` rows of content at `offset`.
void draw_scrollbar(CellBuffer& buffer, const Rect& clip, int x, int top, int height, int total, int offset,
                    const Style& track, const Style& thumb) {
  // Nothing is drawn when everything fits. Example height 10, total 40, offset 15: thumb is max(1,
  // 100 / 40) = 2 rows, max offset 30, thumb top (10 - 2) * 15 / 30 = 4, so rows 4 and 5 show the
  // thumb.
  if (height <= 0 || total <= height) return;
  int thumb_size = std::max(1, height * height / total);
  int max_offset = total - height;
  int thumb_top = max_offset > 0 ? (height - thumb_size) * offset / max_offset : 0;
  Rect column = clip.intersect({x, top, 1, height});
  for (int row = 0; row < height; ++row) {
    bool on_thumb = row >= thumb_top && row < thumb_top + thumb_size;
    buffer.put_text(x, top + row, on_thumb ? "┃" : "│", on_thumb ? thumb : track, column);
  }
}

}  // namespace

// ---- Label

Label::Label(Text text, std::string type) : Widget(std::move(type)), m_text(std::move(text)) {}

Label& Label::set_text(Text text) {
  m_text = std::move(text);
  // -1 marks both cached values as unknown, so the next measure or draw rebuilds them.
  m_text_width = -1;
  m_wrap_width = -1;
  m_wrapped.clear();
  refresh();
  return *this;
}

// Cached widest line in cells; computed on first use after each set_text().
int Label::text_width() const {
  if (m_text_width < 0) {
    m_text_width = 0;
    for (const Text& line : m_text.lines()) m_text_width = std::max(m_text_width, line.cell_width());
  }
  return m_text_width;
}

const std::vector<Text>& Label::wrapped(int width) const {
  // Any width at least as wide as the widest line wraps alike, so measuring (at the text's width)
  // and drawing (at the box's) share one entry.
  if (text_width() > 0) width = std::min(width, text_width());
  // The cache holds one width; alternating between two narrower widths rewraps each time.
  if (width != m_wrap_width) {
    m_wrapped = util::wrap(m_text, width);
    m_wrap_width = width;
  }
  return m_wrapped;
}

Size Label::measure(int max_width) const {
  const int width = std::min(text_width(), std::max(0, max_width));
  // Empty text still takes one row, as does a zero width.
  const int height = width > 0 ? static_cast<int>(wrapped(width).size()) : 1;
  return {width, height};
}

void Label::draw(CellBuffer& buffer, const Rect& content) const {
  if (content.width <= 0) return;
  const std::vector<Text>& lines = wrapped(content.width);
  // Lines are placed vertically by content_align_y; those below the content box are dropped.
  int top = content.y + offset_for(style().content_align_y, content.height - static_cast<int>(lines.size()));
  // text_align wins unless it is start, in which case content_align_x decides.
  Align align = style().text_align != Align::start ? style().text_align : style().content_align_x;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    int y = top + static_cast<int>(i);
    if (y >= content.bottom()) break;
    draw_text_line(buffer, content_clip(), content.x, y, content.width, lines[i], without_bg(text_style()),
                   align);
  }
}

// ---- Button

Button::Button(std::string label, ButtonVariant variant, std::function<void()> on_press)
    : Widget("Button"), m_label(std::move(label)), m_on_press(std::move(on_press)) {
  // The variant only adds a class; the style sheets give it its look.
  switch (variant) {
    case ButtonVariant::primary:
      add_class("button-primary");
      break;
    case ButtonVariant::secondary:
      add_class("button-secondary");
      break;
    case ButtonVariant::warning:
      add_class("button-warning");
      break;
    case ButtonVariant::normal:
      break;
  }
}

Button& Button::set_label(std::string label) {
  m_label = std::move(label);
  refresh();
  return *this;
}

Button& Button::set_on_press(std::function<void()> on_press) {
  m_on_press = std::move(on_press);
  return *this;
}

// Returns false when disabled or without an action, so Enter or Space can still reach bindings
// further up.
bool Button::press() {
  if (effectively_disabled() || !m_on_press) return false;
  auto action = m_on_press;  // the action may destroy this button
  action();
  return true;
}

Size Button::measure(int max_width) const {
  // One row, as wide as the label up to the limit.
  return {std::min(text_width(m_label), std::max(0, max_width)), 1};
}

void Button::draw(CellBuffer& buffer, const Rect& content) const {
  // The label is centred in both directions and ellipsized to the content width.
  int y = content.y + offset_for(Align::center, content.height - 1);
  draw_plain_line(buffer, content_clip(), content.x, y, content.width, m_label, without_bg(text_style()),
                  Align::center);
}

bool Button::on_key(const KeyEvent& key) {
  std::string name = key.name();
  if (name == "enter" || name == "space") return press();
  return false;
}

// A left press is consumed even when press() does nothing, so it does not reach the containers.
bool Button::on_mouse(const MouseEvent& mouse) {
  if (!is_left_press(mouse)) return false;
  press();
  return true;
}

// ---- TextInput

TextInput::TextInput(std::string value, std::string placeholder)
    : Widget("Input"), m_value(std::move(value)), m_placeholder(std::move(placeholder)) {
  // The cursor counts graphemes, not bytes or cells, and starts at the end of the value.
  m_cursor = grapheme_count();
}

TextInput& TextInput::set_value(std::string value) {
  m_value = std::move(value);
  m_cursor = grapheme_count();
  refresh();
  return *this;
}

TextInput& TextInput::set_placeholder(std::string placeholder) {
  m_placeholder = std::move(placeholder);
  refresh();
  return *this;
}

TextInput& TextInput::set_read_only(bool read_only) {
  m_read_only = read_only;
  // The class lets sheets style read-only inputs; set_class() requests the redraw.
  set_class("-read-only", read_only);
  return *this;
}

TextInput& TextInput::set_password(bool password) {
  m_password = password;
  refresh();
  return *this;
}

TextInput& TextInput::set_on_change(std::function<void(const std::string&)> on_change) {
  m_on_change = std::move(on_change);
  return *this;
}

TextInput& TextInput::set_on_submit(std::function<void(const std::string&)> on_submit) {
  m_on_submit = std::move(on_submit);
  return *this;
}

void TextInput::set_cursor_position(int position) {
  // Clamped to 0..grapheme count, so any out-of-range position lands at an end.
  m_cursor = std::clamp(position, 0, grapheme_count());
  refresh();
}

std::string TextInput::shown_text() const {
  if (!m_password) return m_value;
  std::string out;
  // One bullet per grapheme whatever its width, so cursor columns are counted on the bullets while
  // masked.
  for (int i = 0; i < grapheme_count(); ++i) out += "•";
  return out;
}

int TextInput::grapheme_count() const { return static_cast<int>(graphemes(m_value).size()); }

// Grapheme index to byte offset of that grapheme's start; the grapheme views point into m_value,
// so their distance from its start is the offset. Example "añb" (ñ two bytes): index 2 gives byte
// 3; indexes past the end give the value's size.
std::size_t TextInput::byte_offset(int index) const {
  std::vector<Grapheme> gs = graphemes(m_value);
  if (index <= 0) return 0;
  if (index >= static_cast<int>(gs.size())) return m_value.size();
  return static_cast<std::size_t>(gs[static_cast<std::size_t>(index)].text.data() - m_value.data());
}

int TextInput::cursor_column() const {
  // Sums display widths of the graphemes before the cursor in the shown text. Example "日本a" with
  // cursor 2: column 4.
  std::vector<Grapheme> gs = graphemes(shown_text());
  int column = 0;
  for (int i = 0; i < m_cursor && i < static_cast<int>(gs.size()); ++i)
    column += gs[static_cast<std::size_t>(i)].width;
  return column;
}

// The value handed to on_change is the one after the edit.
void TextInput::changed() {
  refresh();
  if (m_on_change) m_on_change(m_value);
}

void TextInput::insert(std::string_view text) {
  // Read-only inputs and empty text change nothing and fire no on_change.
  if (m_read_only || text.empty()) return;
  std::size_t at = byte_offset(m_cursor);
  int before = grapheme_count();
  m_value.insert(at, text);
  // Combining marks may merge with the grapheme before: count what was really added.
  m_cursor = std::clamp(m_cursor + grapheme_count() - before, 0, grapheme_count());
  changed();
}

// Grapheme range [from, to), clamped to the value; an empty or reversed range is a no-op, so
// Backspace at position 0 changes nothing. The cursor ends at `from`.
void TextInput::erase_range(int from, int to) {
  if (m_read_only) return;
  from = std::clamp(from, 0, grapheme_count());
  to = std::clamp(to, 0, grapheme_count());
  if (from >= to) return;
  std::size_t a = byte_offset(from);
  std::size_t b = byte_offset(to);
  m_value.erase(a, b - a);
  m_cursor = from;
  changed();
}

Size TextInput::measure(int max_width) const {
  // The wider of value and placeholder, plus one cell for the cursor after the text.
  int width = std::max(text_width(shown_text()), text_width(m_placeholder)) + 1;
  return {std::min(width, std::max(0, max_width)), 1};
}

// Keeps the cursor column inside the content width by moving the horizontal scroll as little as
// possible. Example width 10, text 25 cells, cursor at the end (column 25): scroll becomes 16, the
// cap 26 - 10, and the cursor sits in the last column.
void TextInput::layout(const Rect& rect, const Rect& clip) {
  Widget::layout(rect, clip);
  int width = std::max(1, m_content.width);
  int column = cursor_column();
  // One cell after the text stays free for the cursor at the end.
  int total = text_width(shown_text()) + 1;
  if (column < m_scroll) m_scroll = column;
  if (column >= m_scroll + width) m_scroll = column - width + 1;
  m_scroll = std::clamp(m_scroll, 0, std::max(0, total - width));
}

void TextInput::draw(CellBuffer& buffer, const Rect& content) const {
  // The placeholder shows only for an empty value, in its own part style.
  if (m_value.empty()) {
    if (!m_placeholder.empty()) {
      Style placeholder = part_style("input--placeholder", without_bg(text_style()));
      draw_plain_line(buffer, content_clip(), content.x, content.y, content.width, m_placeholder, placeholder,
                      Align::start);
    }
    return;
  }
  // Drawn from the scroll column; a wide character cut by the left edge leaves a blank.
  buffer.put_text(content.x - m_scroll, content.y, shown_text(), without_bg(text_style()),
                  content_clip().intersect({content.x, content.y, content.width, 1}));
}

std::optional<Point> TextInput::cursor() const {
  // Read-only inputs hide the terminal cursor; otherwise it is placed at the cursor column less
  // the scroll, in absolute cells.
  if (m_read_only) return std::nullopt;
  return Point{m_content.x + cursor_column() - m_scroll, m_content.y};
}

// Cursor movement and deletion keys are always consumed, even when read-only makes the deletion a
// no-op. Enter is declined without a submit handler so it can reach containers and globals;
// unknown keys are declined.
bool TextInput::on_key(const KeyEvent& key) {
  const std::string name = key.name();
  const int count = grapheme_count();
  if (name == "left") {
    m_cursor = std::max(0, m_cursor - 1);
  } else if (name == "right") {
    m_cursor = std::min(count, m_cursor + 1);
  } else if (name == "home" || name == "ctrl+a") {
    m_cursor = 0;
  } else if (name == "end" || name == "ctrl+e") {
    m_cursor = count;
  } else if (name == "backspace") {
    erase_range(m_cursor - 1, m_cursor);
  } else if (name == "delete" || name == "ctrl+d") {
    erase_range(m_cursor, m_cursor + 1);
  } else if (name == "ctrl+u") {
    erase_range(0, m_cursor);
  } else if (name == "ctrl+k") {
    erase_range(m_cursor, count);
  } else if (name == "enter") {
    if (!m_on_submit) return false;
    auto submit = m_on_submit;
    submit(m_value);
    return true;
  } else if (key.is_text()) {
    // Typed characters never reach global bindings while an editable input has the focus.
    if (m_read_only) return false;
    insert(key.text);
  } else {
    return false;
  }
  refresh();
  return true;
}

bool TextInput::on_paste(const PasteEvent& paste) {
  if (m_read_only) return false;
  std::string text;
  // Line breaks and tabs become spaces, other control bytes and DEL are dropped, and bytes from
  // 0x80 up are kept so multibyte characters survive.
  for (char c : paste.text) {
    if (c == '\r' || c == '\n' || c == '\t') {
      if (c == '\n' && !text.empty() && text.back() == ' ') continue;  // "\r\n" gives one space
      text += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) {
      text += c;
    }
  }
  // Returns true even when everything was filtered out and insert() does nothing.
  insert(text);
  return true;
}

bool TextInput::on_mouse(const MouseEvent& mouse) {
  if (!is_left_press(mouse)) return false;
  // Text column clicked, counting the scroll offset.
  int target = mouse.x - m_content.x + m_scroll;
  std::vector<Grapheme> gs = graphemes(shown_text());
  int column = 0;
  int index = 0;
  // The cursor stops before the first grapheme that reaches past the click, so a click on either
  // cell of a wide character lands before it. Example "日本", column 3: index 1. Clicks past the
  // text put the cursor at the end.
  for (const Grapheme& g : gs) {
    if (column + g.width > target) break;
    column += g.width;
    ++index;
  }
  set_cursor_position(index);
  return true;
}

// ---- Checkbox

Checkbox::Checkbox(std::string label, bool checked)
    : Widget("Checkbox"), m_label(std::move(label)), m_checked(checked) {}

Checkbox& Checkbox::set_checked(bool checked) {
  m_checked = checked;
  // No on_change here; only toggle() reports the change. The "-on" class lets sheets style the
  // checked state.
  set_class("-on", checked);
  return *this;
}

Checkbox& Checkbox::set_on_change(std::function<void(bool)> on_change) {
  m_on_change = std::move(on_change);
  return *this;
}

void Checkbox::toggle() {
  set_checked(!m_checked);
  if (m_on_change) m_on_change(m_checked);
}

Size Checkbox::measure(int max_width) const {
  // Two cells for the box glyph and the space after it.
  return {std::min(text_width(m_label) + 2, std::max(0, max_width)), 1};
}

void Checkbox::draw(CellBuffer& buffer, const Rect& content) const {
  Style base = without_bg(text_style());
  // put_text returns the column after the glyph; the label starts one cell further.
  int x = buffer.put_text(content.x, content.y, m_checked ? "☑" : "☐", part_style("toggle--button", base),
                          content_clip());
  buffer.put_text(x + 1, content.y, m_label, base, content_clip());
}

bool Checkbox::on_key(const KeyEvent& key) {
  std::string name = key.name();
  if (name != "space" && name != "enter") return false;
  toggle();
  return true;
}

bool Checkbox::on_mouse(const MouseEvent& mouse) {
  if (!is_left_press(mouse)) return false;
  toggle();
  return true;
}

// ---- RadioSet

RadioSet::RadioSet(std::vector<std::string> options, LayoutDirection direction, int selected)
    : Widget("RadioSet"), m_options(std::move(options)), m_direction(direction), m_selected(0) {
  // m_selected starts at 0 so set_selected() can clamp it; with no options it stays 0.
  set_selected(selected);
}

RadioSet& RadioSet::set_selected(int index) {
  m_selected = m_options.empty() ? 0 : std::clamp(index, 0, static_cast<int>(m_options.size()) - 1);
  refresh();
  return *this;
}

RadioSet& RadioSet::set_on_change(std::function<void(int)> on_change) {
  m_on_change = std::move(on_change);
  return *this;
}

// Clamps, so an arrow at either end does nothing, and no callback fires when the index is
// unchanged.
void RadioSet::choose(int index) {
  if (m_options.empty()) return;
  index = std::clamp(index, 0, static_cast<int>(m_options.size()) - 1);
  if (index == m_selected) return;
  m_selected = index;
  refresh();
  if (m_on_change) m_on_change(m_selected);
}

Size RadioSet::measure(int max_width) const {
  Size out;
  for (const std::string& option : m_options) {
    int w = text_width(option) + 2;
    if (m_direction == LayoutDirection::vertical) {
      out.width = std::max(out.width, w);
      out.height += 1;
    } else {
      // Horizontal sets put a two-cell gap between options. Example "a" and "bb": 3 + (4 + 2) = 9
      // cells.
      out.width += w + (out.width > 0 ? 2 : 0);
      out.height = 1;
    }
  }
  out.width = std::min(out.width, std::max(0, max_width));
  return out;
}

// Vertical options take one row each. Horizontally each earlier option advances by its text plus 4
// (marker, space and the two-cell gap), matching measure().
Rect RadioSet::option_rect(int index) const {
  if (m_direction == LayoutDirection::vertical) return {m_content.x, m_content.y + index, m_content.width, 1};
  int x = m_content.x;
  for (int i = 0; i < index; ++i) x += text_width(m_options[static_cast<std::size_t>(i)]) + 4;
  return {x, m_content.y, text_width(m_options[static_cast<std::size_t>(index)]) + 2, 1};
}

void RadioSet::draw(CellBuffer& buffer, const Rect&) const {
  Style base = without_bg(text_style());
  for (int i = 0; i < static_cast<int>(m_options.size()); ++i) {
    Rect r = option_rect(i);
    bool on = i == m_selected;
    Style label = base;
    // The highlight style is used only for the selected option while the set has the focus.
    if (on && has_focus()) label = part_style("radio--highlight", base);
    int x = buffer.put_text(r.x, r.y, on ? "◉" : "○",
                            part_style("toggle--button", base) + (on ? label : Style{}), content_clip());
    buffer.put_text(x + 1, r.y, m_options[static_cast<std::size_t>(i)], label, content_clip());
  }
}

bool RadioSet::on_key(const KeyEvent& key) {
  std::string name = key.name();
  bool vertical_set = m_direction == LayoutDirection::vertical;
  // The arrow keys follow the set's direction; the other pair is declined so it can move the focus
  // elsewhere.
  if (name == (vertical_set ? "up" : "left")) {
    choose(m_selected - 1);
  } else if (name == (vertical_set ? "down" : "right")) {
    choose(m_selected + 1);
  } else if (name == "home") {
    choose(0);
  } else if (name == "end") {
    choose(static_cast<int>(m_options.size()) - 1);
  } else {
    return false;
  }
  // Handled keys are consumed even when choose() does not move.
  return true;
}

bool RadioSet::on_mouse(const MouseEvent& mouse) {
  if (!is_left_press(mouse)) return false;
  for (int i = 0; i < static_cast<int>(m_options.size()); ++i) {
    if (option_rect(i).contains(mouse.x, mouse.y)) {
      choose(i);
      return true;
    }
  }
  // A press between options is declined and goes on to the containers.
  return false;
}

// ---- OptionList

OptionList::OptionList(std::vector<Text> items) : Widget("OptionList"), m_items(std::move(items)) {}

OptionList& OptionList::set_items(std::vector<Text> items) {
  m_items = std::move(items);
  // Keeps the highlight on an item; the scroll is corrected at the next layout.
  m_highlight = std::clamp(m_highlight, 0, std::max(0, static_cast<int>(m_items.size()) - 1));
  refresh();
  return *this;
}

OptionList& OptionList::set_highlighted(int index) {
  // Before the first layout the content height is 0, so visibility is kept for one row.
  m_highlight = std::clamp(index, 0, std::max(0, static_cast<int>(m_items.size()) - 1));
  keep_highlight_visible();
  refresh();
  return *this;
}

OptionList& OptionList::set_on_choose(std::function<void(int)> on_choose) {
  m_on_choose = std::move(on_choose);
  return *this;
}

Size OptionList::measure(int max_width) const {
  int width = 0;
  for (const Text& item : m_items) width = std::max(width, item.cell_width());
  // One row per item; the width of the widest item up to the limit.
  return {std::min(width, std::max(0, max_width)), static_cast<int>(m_items.size())};
}

// Scrolls just enough for the highlighted row to be in view. Example height 5, highlight 7, scroll
// 0: scroll becomes 3; it is capped at item count minus height.
void OptionList::keep_highlight_visible() {
  int height = std::max(1, m_content.height);
  if (m_highlight < m_scroll) m_scroll = m_highlight;
  if (m_highlight >= m_scroll + height) m_scroll = m_highlight - height + 1;
  m_scroll = std::clamp(m_scroll, 0, std::max(0, static_cast<int>(m_items.size()) - height));
}

void OptionList::layout(const Rect& rect, const Rect& clip) {
  Widget::layout(rect, clip);
  keep_highlight_visible();
}

void OptionList::draw(CellBuffer& buffer, const Rect& content) const {
  Style base = without_bg(text_style());
  for (int row = 0; row < content.height; ++row) {
    int index = m_scroll + row;
    if (index >= static_cast<int>(m_items.size())) break;
    int y = content.y + row;
    if (index == m_highlight) {
      Style highlight = part_style("list-item--selected");
      // The highlight spans the padding too, as a selection bar.
      Rect bar = content_clip().intersect({m_rect.x, y, m_rect.width, 1});
      if (style().border != BorderKind::none) bar = bar.intersect(m_rect.inset(0, 1, 0, 1));
      buffer.overlay_style(bar, highlight);
    }
    // The highlighted row also takes the selection style's text colours, without its background so
    // the bar stays.
    draw_text_line(buffer, content_clip(), content.x, y, content.width,
                   m_items[static_cast<std::size_t>(index)],
                   base + (index == m_highlight ? without_bg(part_style("list-item--selected")) : Style{}),
                   Align::start);
  }
}

bool OptionList::on_key(const KeyEvent& key) {
  std::string name = key.name();
  int last = static_cast<int>(m_items.size()) - 1;
  // A page is one row less than the view, so one row stays in sight across the move.
  int page = std::max(1, m_content.height - 1);
  if (name == "up") {
    set_highlighted(m_highlight - 1);
  } else if (name == "down") {
    set_highlighted(m_highlight + 1);
  } else if (name == "home") {
    set_highlighted(0);
  } else if (name == "end") {
    set_highlighted(last);
  } else if (name == "pageup") {
    set_highlighted(m_highlight - page);
  } else if (name == "pagedown") {
    set_highlighted(m_highlight + page);
  } else if (name == "enter") {
    // Declined when there is nothing to choose or no handler, so Enter can reach bindings further
    // up.
    if (m_items.empty() || !m_on_choose) return false;
    auto choose = m_on_choose;
    choose(m_highlight);
  } else {
    return false;
  }
  return true;
}

bool OptionList::on_mouse(const MouseEvent& mouse) {
  // The wheel moves only the view, not the highlight, and works anywhere the event is delivered.
  if (mouse.action == MouseAction::wheel_up || mouse.action == MouseAction::wheel_down) {
    int delta = mouse.action == MouseAction::wheel_up ? -1 : 1;
    int height = std::max(1, m_content.height);
    m_scroll = std::clamp(m_scroll + delta, 0, std::max(0, static_cast<int>(m_items.size()) - height));
    refresh();
    return true;
  }
  if (!is_left_press(mouse) || !m_content.contains(mouse.x, mouse.y)) return false;
  // Row under the pointer counting the scroll; a press below the last item is consumed with no
  // change.
  int index = m_scroll + mouse.y - m_content.y;
  if (index >= static_cast<int>(m_items.size())) return true;
  // A click both highlights and chooses in one press.
  m_highlight = index;
  if (m_on_choose) {
    auto choose = m_on_choose;
    choose(index);
  }
  return true;
}

// ---- Select

namespace {

// The open list of a Select, shown as a modal under it.
class SelectOverlay : public OptionList {
 public:
  // OptionList with Escape added; created and owned only through Select::open().
  explicit SelectOverlay(std::vector<Text> items) : OptionList(std::move(items)) {}
  bool on_key(const KeyEvent& key) override {
    if (key.name() == "escape") {
      if (Ui* root = ui()) root->close_modal(*this);  // destroys this overlay: nothing may follow
      return true;
    }
    return OptionList::on_key(key);
  }
};

}  // namespace

// m_selected starts at 0 so set_selected() can clamp it against the options.
Select::Select(std::vector<std::string> options, int selected)
    : Widget("Select"), m_options(std::move(options)), m_selected(0) {
  set_selected(selected);
}

Select::~Select() {
  // An open list refers back to this widget: it goes with it.
  if (m_overlay != nullptr && m_overlay_ui != nullptr) m_overlay_ui->close_modal(*m_overlay);
}

const std::string& Select::value() const {
  // A static empty string keeps the returned reference valid when there are no options.
  static const std::string empty;
  return m_options.empty() ? empty : m_options[static_cast<std::size_t>(m_selected)];
}

// Changes the selection without firing on_change.
Select& Select::set_selected(int index) {
  m_selected = m_options.empty() ? 0 : std::clamp(index, 0, static_cast<int>(m_options.size()) - 1);
  refresh();
  return *this;
}

Select& Select::set_on_change(std::function<void(int)> on_change) {
  m_on_change = std::move(on_change);
  return *this;
}

void Select::open() {
  Ui* root = ui();
  // Does nothing when detached, without options, or while the list is already open.
  if (root == nullptr || m_options.empty() || m_overlay != nullptr) return;
  std::vector<Text> items;
  for (const std::string& option : m_options) items.emplace_back(option);
  auto overlay = std::make_unique<SelectOverlay>(std::move(items));
  overlay->add_class("select-overlay");
  overlay->set_highlighted(m_selected);
  // The list is as wide as the select's outer box but at least 8 cells, and at most 12 rows high.
  overlay->set_inline_style("width: " + std::to_string(std::max(m_rect.width, 8)) + "; max-height: 12");
  SelectOverlay* raw = overlay.get();
  // The callback captures this select; the destructor closes the overlay first, so the overlay
  // never outlives it.
  overlay->set_on_choose([this, raw](int index) {
    Ui* ui_root = raw->ui();
    // Cleared before close_modal() destroys the overlay, so the select never keeps a pointer to a
    // destroyed list.
    m_overlay = nullptr;
    if (ui_root != nullptr) ui_root->close_modal(*raw);
    // on_change fires only when a different option was chosen.
    if (index != m_selected) {
      m_selected = index;
      if (m_on_change) m_on_change(index);
    }
    refresh();
  });
  ModalOptions options;
  options.placement = ModalOptions::Placement::anchored;
  // Anchored at the select's left edge on its last row; the interface moves it back on screen if
  // needed.
  options.anchor = {m_rect.x, m_rect.bottom() - 1};
  options.backdrop = false;
  options.close_on_outside_click = true;
  m_overlay = &root->push_modal(std::move(overlay), options);
  m_overlay_ui = root;
  // Even if the focus is refused, keys still reach the overlay as the root of the top layer.
  root->focus(m_overlay);
}

Size Select::measure(int max_width) const {
  int width = 0;
  for (const std::string& option : m_options) width = std::max(width, text_width(option));
  // Two extra cells: the gap and the arrow.
  return {std::min(width + 2, std::max(0, max_width)), 1};
}

void Select::draw(CellBuffer& buffer, const Rect& content) const {
  Style base = without_bg(text_style());
  // The value is ellipsized into the width minus the arrow and its gap; the arrow takes the last
  // column.
  draw_plain_line(buffer, content_clip(), content.x, content.y, std::max(0, content.width - 2), value(), base,
                  Align::start);
  buffer.put_text(content.right() - 1, content.y, "▼", base, content_clip());
}

bool Select::on_key(const KeyEvent& key) {
  // The overlay may have been closed by a click outside it.
  if (m_overlay != nullptr && (ui() == nullptr || ui()->top_modal() != m_overlay)) m_overlay = nullptr;
  std::string name = key.name();
  // Enter, Space and Down all open the list and are consumed.
  if (name == "enter" || name == "space" || name == "down") {
    open();
    return true;
  }
  return false;
}

bool Select::on_mouse(const MouseEvent& mouse) {
  if (!is_left_press(mouse)) return false;
  if (m_overlay != nullptr && (ui() == nullptr || ui()->top_modal() != m_overlay)) m_overlay = nullptr;
  open();
  return true;
}

// ---- ScrollView

ScrollView::ScrollView(std::string type) : Widget(std::move(type)) {
  // A fractional height makes the view take the space its container leaves; it is focusable in
  // principle.
  base_style_mut().height = Dimension::fraction(1);
  set_can_focus(true);
}

// Focusable only when there is something to scroll and no descendant can take the focus, so Tab
// reaches the inner widgets instead.
bool ScrollView::can_focus() const {
  if (!Widget::can_focus() || max_scroll() == 0) return false;
  std::vector<const Widget*> pending;
  for (const auto& child : children()) pending.push_back(child.get());
  while (!pending.empty()) {
    const Widget* w = pending.back();
    pending.pop_back();
    if (w->can_focus()) return false;
    for (const auto& child : w->children()) pending.push_back(child.get());
  }
  return true;
}

void ScrollView::scroll_to(int offset) {
  m_scroll = std::clamp(offset, 0, max_scroll());
  // Following the end survives only when it was already on and the offset is at the bottom;
  // scroll_to() never turns it on.
  m_follow_end = m_scroll >= max_scroll() && m_follow_end;
  refresh();
}

void ScrollView::scroll_to_end() {
  // While following, each layout pins the offset to the new bottom, so growing content stays in
  // view.
  m_follow_end = true;
  m_scroll = max_scroll();
  refresh();
}

// Same outer and content boxes as Widget::layout(), but the children are laid out in a taller
// virtual area shifted up by the scroll.
void ScrollView::layout(const Rect& rect, const Rect& clip) {
  m_rect = rect;
  m_visible = rect.intersect(clip);
  Edges border = style().border_edges();
  const Edges& pad = style().padding;
  m_content = rect.inset(border.top + pad.top, border.right + pad.right, border.bottom + pad.bottom,
                         border.left + pad.left);
  Rect inner = m_content;
  auto content_height = [&](int width) { return measure(width).height; };
  m_virtual_height = content_height(inner.width);
  // A scrollbar column is reserved when the style asks for a gutter or the content overflows;
  // narrowing by one may wrap text taller, so the height is measured again.
  m_bar = style().scrollbar_gutter || m_virtual_height > inner.height;
  if (m_bar && inner.width > 1) {
    inner.width -= 1;
    m_virtual_height = content_height(inner.width);
  }
  int max_offset = std::max(0, m_virtual_height - inner.height);
  // Example: inner 10 rows, content 13: the offset is clamped to 0..3, or set to 3 while following
  // the end.
  m_scroll = m_follow_end ? max_offset : std::clamp(m_scroll, 0, max_offset);
  // At least as tall as the view, so fraction-sized children still fill a short view.
  Rect virtual_area{inner.x, inner.y - m_scroll, inner.width, std::max(m_virtual_height, inner.height)};
  // Children are laid out at their natural heights over the whole virtual area, clipped to the view.
  layout_children(virtual_area, inner.intersect(m_visible));
}

void ScrollView::draw(CellBuffer& buffer, const Rect& content) const {
  // Only the reserved last column is drawn; the children draw the rest.
  if (!m_bar) return;
  Style track = part_style("scrollbar", without_bg(text_style()));
  Style thumb = part_style("scrollbar--thumb", without_bg(text_style()));
  draw_scrollbar(buffer, content_clip(), content.right() - 1, content.y, content.height, m_virtual_height,
                 m_scroll, track, thumb);
}

bool ScrollView::on_key(const KeyEvent& key) {
  std::string name = key.name();
  // A page is one row less than the view, so one row stays in sight.
  int page = std::max(1, m_content.height - 1);
  if (name == "up") {
    // Moving up, home and page up stop following the end; downward moves leave it as it was.
    m_follow_end = false;
    scroll_by(-1);
  } else if (name == "down") {
    scroll_by(1);
  } else if (name == "pageup") {
    m_follow_end = false;
    scroll_by(-page);
  } else if (name == "pagedown") {
    scroll_by(page);
  } else if (name == "home") {
    m_follow_end = false;
    scroll_to(0);
  } else if (name == "end") {
    scroll_to_end();
  } else {
    return false;
  }
  return true;
}

bool ScrollView::on_mouse(const MouseEvent& mouse) {
  if (mouse.action == MouseAction::wheel_up) {
    m_follow_end = false;
    // The wheel moves three rows; moving up stops following the end.
    scroll_by(-3);
    return true;
  }
  if (mouse.action == MouseAction::wheel_down) {
    scroll_by(3);
    return true;
  }
  return false;
}

// Scrolls by the least amount that brings `target` into view, measured against the current layout.
// Going down never moves past the target's top. Example view rows 5..14: a target at row 12 with
// height 6 scrolls by 3; one at row 20 with height 20 scrolls by 15, putting its top at the view's
// top.
bool ScrollView::reveal(const Rect& target) {
  int view_top = m_content.y;
  int view_height = m_content.height;
  int before = m_scroll;
  if (target.y < view_top) {
    m_scroll -= view_top - target.y;
  } else if (target.bottom() > view_top + view_height) {
    m_scroll += std::min(target.bottom() - (view_top + view_height), target.y - view_top);
  }
  m_scroll = std::clamp(m_scroll, 0, max_scroll());
  // Any real move stops following the end.
  if (m_scroll != before) m_follow_end = false;
  return m_scroll != before;
}

// ---- DataTable

DataTable::DataTable() : Widget("DataTable") { base_style_mut().height = Dimension::fraction(1); }

DataTable& DataTable::set_columns(std::vector<std::string> columns) {
  m_columns = std::move(columns);
  refresh();
  return *this;
}

// Cursor and scroll are left alone; a new row can widen the columns.
DataTable& DataTable::add_row(std::vector<Text> cells) {
  m_rows.push_back(std::move(cells));
  refresh();
  return *this;
}

DataTable& DataTable::set_rows(std::vector<std::vector<Text>> rows) {
  m_rows = std::move(rows);
  // The cursor is clamped to the new rows and the scroll corrected.
  m_cursor = std::clamp(m_cursor, 0, std::max(0, static_cast<int>(m_rows.size()) - 1));
  keep_cursor_visible();
  refresh();
  return *this;
}

void DataTable::clear_rows() { set_rows({}); }

// Moves the cursor without on_cursor; move_cursor() is the reporting variant.
DataTable& DataTable::set_cursor_row(int row) {
  m_cursor = std::clamp(row, 0, std::max(0, static_cast<int>(m_rows.size()) - 1));
  keep_cursor_visible();
  refresh();
  return *this;
}

DataTable& DataTable::set_zebra(bool on) {
  m_zebra = on;
  refresh();
  return *this;
}

DataTable& DataTable::set_on_cursor(std::function<void(int)> on_cursor) {
  m_on_cursor = std::move(on_cursor);
  return *this;
}

DataTable& DataTable::set_on_choose(std::function<void(int)> on_choose) {
  m_on_choose = std::move(on_choose);
  return *this;
}

// As many columns as the header or the longest row, whichever is more, so ragged rows widen the
// table. Each width is the widest of header and cells in that column.
std::vector<int> DataTable::column_widths() const {
  std::size_t count = m_columns.size();
  for (const auto& row : m_rows) count = std::max(count, row.size());
  std::vector<int> widths(count, 0);
  for (std::size_t c = 0; c < m_columns.size(); ++c) widths[c] = text_width(m_columns[c]);
  for (const auto& row : m_rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].cell_width());
  }
  return widths;
}

Size DataTable::measure(int max_width) const {
  int width = 0;
  // Each column adds two cells, one before its text and one gap, plus one more cell; the height
  // adds a header row.
  for (int w : column_widths()) width += w + 2;
  return {std::min(width + 1, std::max(0, max_width)), static_cast<int>(m_rows.size()) + 1};
}

// Scrolls just enough that the cursor row is in the body, then caps the scroll at rows minus body
// height.
void DataTable::keep_cursor_visible() {
  int height = std::max(1, body_height());
  if (m_cursor < m_scroll) m_scroll = m_cursor;
  if (m_cursor >= m_scroll + height) m_scroll = m_cursor - height + 1;
  m_scroll = std::clamp(m_scroll, 0, std::max(0, static_cast<int>(m_rows.size()) - height));
}

void DataTable::layout(const Rect& rect, const Rect& clip) {
  Widget::layout(rect, clip);
  keep_cursor_visible();
}

void DataTable::move_cursor(int row) {
  int before = m_cursor;
  set_cursor_row(row);
  // on_cursor fires only when the row really changed.
  if (m_cursor != before && m_on_cursor) m_on_cursor(m_cursor);
}

void DataTable::draw(CellBuffer& buffer, const Rect& content) const {
  const Rect clip = content_clip();
  const std::vector<int> widths = column_widths();
  // A scrollbar appears only when the rows outnumber the body rows, taking the last column from
  // the table.
  const bool bar = static_cast<int>(m_rows.size()) > body_height();
  const int table_width = content.width - (bar ? 1 : 0);
  Style base = without_bg(text_style());
  auto draw_row = [&](int y, const std::vector<Text>& cells, const Style& row_style, bool plain = false) {
    int x = content.x;
    for (std::size_t c = 0; c < widths.size(); ++c) {
      // A cell starts one cell into its column and is cut to its width and to the table width less
      // one cell. Example widths 4 and 6 in 12 cells: the first gets 4; the second starts at 6
      // with room 12 - 6 - 1 = 5 and is ellipsized.
      int room = std::min(widths[c], content.x + table_width - x - 1);
      if (room <= 0) break;
      Text cell = c < cells.size() ? cells[c] : Text{};
      // Plain mode drops the cell's own span styles, so the row style alone colours it.
      if (plain) cell = Text(cell.plain());
      if (cell.cell_width() > room) cell = Text(ellipsize(cell.plain(), room));
      draw_text_line(buffer, clip.intersect({content.x, y, table_width, 1}), x + 1, y, room, cell, row_style,
                     Align::start);
      x += widths[c] + 2;
    }
  };
  Style header = part_style("datatable--header", base);
  // The header background spans the whole table width, gaps included.
  buffer.overlay_style(clip.intersect({content.x, content.y, table_width, 1}), Style{Color{}, header.bg});
  std::vector<Text> header_cells;
  for (const std::string& column : m_columns) header_cells.emplace_back(column);
  draw_row(content.y, header_cells, without_bg(header));
  for (int row = 0; row < body_height(); ++row) {
    int index = m_scroll + row;
    if (index >= static_cast<int>(m_rows.size())) break;
    int y = content.y + 1 + row;
    Style row_style = base;
    // Stripes follow the row index, not the screen row, so they do not shift while scrolling.
    if (m_zebra) row_style = part_style(index % 2 == 0 ? "datatable--even-row" : "datatable--odd-row", base);
    // The cursor style lies over the stripe style, so fields it leaves unset keep the stripe's.
    if (index == m_cursor) row_style = part_style("datatable--cursor", row_style);
    if (row_style.bg.is_set() || row_style.reverse) {
      // The row's background (or reverse video) spans the gaps between cells too.
      Style bar{Color{}, row_style.bg};
      bar.reverse = row_style.reverse;
      buffer.overlay_style(clip.intersect({content.x, y, table_width, 1}), bar);
    }
    // On the focused cursor's bright bar the cells' own colours (a red status, a green one) would
    // hardly be legible: the row takes the cursor's text style whole.
    draw_row(y, m_rows[static_cast<std::size_t>(index)], without_bg(row_style),
             index == m_cursor && has_focus());
  }
  if (bar) {
    // The scrollbar starts below the header and spans the body rows only.
    draw_scrollbar(buffer, clip, content.right() - 1, content.y + 1, body_height(),
                   static_cast<int>(m_rows.size()), m_scroll, part_style("scrollbar", base),
                   part_style("scrollbar--thumb", base));
  }
}

bool DataTable::on_key(const KeyEvent& key) {
  std::string name = key.name();
  // A page is one row less than the body.
  int page = std::max(1, body_height() - 1);
  if (name == "up") {
    move_cursor(m_cursor - 1);
  } else if (name == "down") {
    move_cursor(m_cursor + 1);
  } else if (name == "pageup") {
    move_cursor(m_cursor - page);
  } else if (name == "pagedown") {
    move_cursor(m_cursor + page);
  } else if (name == "home") {
    move_cursor(0);
  } else if (name == "end") {
    move_cursor(static_cast<int>(m_rows.size()) - 1);
  } else if (name == "enter") {
    // Declined without rows or handler, so Enter can reach bindings further up.
    if (m_rows.empty() || !m_on_choose) return false;
    auto choose = m_on_choose;
    choose(m_cursor);
  } else {
    return false;
  }
  return true;
}

bool DataTable::on_mouse(const MouseEvent& mouse) {
  if (mouse.action == MouseAction::wheel_up || mouse.action == MouseAction::wheel_down) {
    int height = std::max(1, body_height());
    // The wheel moves the view three rows and leaves the cursor where it is.
    int delta = mouse.action == MouseAction::wheel_up ? -3 : 3;
    m_scroll = std::clamp(m_scroll + delta, 0, std::max(0, static_cast<int>(m_rows.size()) - height));
    refresh();
    return true;
  }
  if (!is_left_press(mouse)) return false;
  // Body row clicked; the header is row -1. Presses on the header or below the last row are
  // consumed with no change.
  int row = mouse.y - m_content.y - 1;
  if (row < 0 || m_scroll + row >= static_cast<int>(m_rows.size())) return true;
  int before = m_cursor;
  // The clicked row is already visible, so the scroll is not touched.
  m_cursor = m_scroll + row;
  refresh();
  if (m_cursor != before && m_on_cursor) m_on_cursor(m_cursor);
  return true;
}

// ---- ProgressBar

ProgressBar::ProgressBar(double total, bool show_percentage)
    : Widget("ProgressBar"), m_total(total), m_show_percentage(show_percentage) {}

ProgressBar& ProgressBar::set_total(double total) {
  m_total = total;
  refresh();
  return *this;
}

ProgressBar& ProgressBar::set_progress(double progress) {
  m_progress = progress;
  refresh();
  return *this;
}

int ProgressBar::percent() const {
  // A total that is not positive (NaN included) shows 0%. Progress is clamped and floored, so 2 of
  // 3 shows 66.
  if (!(m_total > 0.0)) return 0;
  double current = std::clamp(m_progress, 0.0, m_total);
  return static_cast<int>(std::floor(current / m_total * 100.0));
}

Size ProgressBar::measure(int max_width) const {
  // A fixed 44-cell bar plus 5 cells for the percentage label, up to the limit.
  return {std::min(44 + (m_show_percentage ? 5 : 0), std::max(0, max_width)), 1};
}

void ProgressBar::draw(CellBuffer& buffer, const Rect& content) const {
  Style base = without_bg(text_style());
  int bar_width = std::max(0, content.width - (m_show_percentage ? 5 : 0));
  // Filled cells are floored: progress 1 of 3 in a 40-cell bar fills 13.
  int filled = m_total > 0.0
                   ? static_cast<int>(std::floor(bar_width * std::clamp(m_progress, 0.0, m_total) / m_total))
                   : 0;
  Style complete = part_style("bar--complete", base);
  Style rest = part_style("bar--bar", base);
  for (int i = 0; i < bar_width; ++i) {
    buffer.put_text(content.x + i, content.y, "━", i < filled ? complete : rest, content_clip());
  }
  if (m_show_percentage) {
    // The label is right-aligned in its 5 cells after the bar.
    draw_plain_line(buffer, content_clip(), content.x + bar_width, content.y, 5,
                    std::to_string(percent()) + "%", part_style("bar--percentage", base), Align::end);
  }
}

// ---- LoadingIndicator

namespace {
// Drawn with geometric shapes every monospace font has (braille spinners show as boxes in some).
constexpr std::string_view k_spinner[] = {"●∙∙", "∙●∙", "∙∙●", "∙●∙"};
constexpr std::chrono::milliseconds k_spinner_interval{120};
}  // namespace

LoadingIndicator::LoadingIndicator(std::string text) : Widget("LoadingIndicator"), m_text(std::move(text)) {}

LoadingIndicator& LoadingIndicator::set_text(std::string text) {
  m_text = std::move(text);
  refresh();
  return *this;
}

// Picks the frame from whole 120 ms ticks since the clock's epoch, cycling through the four
// frames; the same time always gives the same frame. Example 1000 ms: tick 8, frame 0.
std::string_view LoadingIndicator::frame_at(std::chrono::steady_clock::time_point time) {
  auto ticks =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()) / k_spinner_interval;
  return k_spinner[static_cast<std::size_t>(ticks % std::size(k_spinner))];
}

Size LoadingIndicator::measure(int max_width) const {
  // Three cells for the spinner, then a space and the text when there is text.
  int width = 3 + (m_text.empty() ? 0 : 1 + text_width(m_text));
  return {std::min(width, std::max(0, max_width)), 1};
}

void LoadingIndicator::draw(CellBuffer& buffer, const Rect& content) const {
  Ui* root = ui();
  // Ui::now() lets tests fix the clock; a detached indicator uses the steady clock.
  auto now = root != nullptr ? root->now() : std::chrono::steady_clock::now();
  std::string line(frame_at(now));
  if (!m_text.empty()) line += " " + m_text;
  int y = content.y + offset_for(style().content_align_y, content.height - 1);
  Align align = style().text_align != Align::start ? style().text_align : style().content_align_x;
  draw_plain_line(buffer, content_clip(), content.x, y, content.width, line, without_bg(text_style()), align);
}

// Always animating, so the interface redraws every 120 ms while the indicator is displayed.
std::optional<std::chrono::milliseconds> LoadingIndicator::animation_interval() const {
  return k_spinner_interval;
}

}  // namespace korvel::tui
