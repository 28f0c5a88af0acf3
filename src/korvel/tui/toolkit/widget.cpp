/*
 * Implements the widget box model: the owned child tree, identity and state setters that request a
 * redraw, natural sizing, sharing one axis among children, and drawing. The interface calls
 * layout() with an outer rectangle; layout() insets border and padding to get the content box, and
 * layout_children() measures each displayed child through natural_size() and measure(), hands the
 * results to distribute(), aligns them and recurses. render() then paints background, border and
 * content before the children in list order, so later children overwrite earlier ones. A widget
 * reaches its Ui only through the m_ui pointer of its tree's root, so a detached subtree simply
 * skips redraw requests and focus queries.
 */
#include "korvel/tui/toolkit/widget.hpp"

#include <algorithm>

#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui {

namespace {

// Bounds a size by an optional min and max; automatic and fraction bounds are ignored. Max is
// applied before min, so a min larger than the max wins, and the result is never negative. Example
// with 40 available: value 30, max 50% gives 20, then min 25 cells gives 25.
int clamp_to(int value, const std::optional<Dimension>& min, const std::optional<Dimension>& max,
             int available) {
  if (max && max->kind != Dimension::Kind::automatic && max->kind != Dimension::Kind::fraction) {
    value = std::min(value, resolve_dimension(*max, available, value));
  }
  if (min && min->kind != Dimension::Kind::automatic && min->kind != Dimension::Kind::fraction) {
    value = std::max(value, resolve_dimension(*min, available, value));
  }
  return std::max(0, value);
}

}  // namespace

// Positive amounts move each channel that fraction of the way to 255, negative ones scale it
// towards 0, rounding half up. Example channel 100: amount 0.18 gives 100 + 155 * 0.18 = 127.9, so
// 128; amount -0.35 gives 65.
Color shade(const Color& color, double amount) {
  if (color.kind() != Color::Kind::rgb) return color;
  auto channel = [&](int value) {
    double v = amount >= 0 ? value + (255 - value) * amount : value * (1.0 + amount);
    return std::clamp(static_cast<int>(v + 0.5), 0, 255);
  };
  return Color::rgb(channel(color.red()), channel(color.green()), channel(color.blue()));
}

// Percentages truncate: 33% of 80 is 2640 / 100 = 26.
int resolve_dimension(const Dimension& d, int available, int fallback) {
  switch (d.kind) {
    case Dimension::Kind::cells:
      return d.value;
    case Dimension::Kind::percent:
      return available * d.value / 100;
    case Dimension::Kind::automatic:
    case Dimension::Kind::fraction:
      break;
  }
  return fallback;
}

// Two passes. The first counts every item's margin and sizes and clamps the non-fraction items,
// while summing fraction weights (negative weights count as 0). Fixed items are never shrunk: when
// they exceed `available`, remaining is 0 and fractions get nothing. Example with 20 available:
// cells 5, 1fr, 2fr leaves 15 for weight 3, giving 5 and 10.
std::vector<int> distribute(const std::vector<AxisItem>& items, int available) {
  std::vector<int> sizes(items.size(), 0);
  int used = 0;
  int weights = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const AxisItem& item = items[i];
    used += item.margin;
    if (item.size.kind == Dimension::Kind::fraction) {
      weights += std::max(0, item.size.value);
      continue;
    }
    int size = item.size.kind == Dimension::Kind::automatic
                   ? item.natural
                   : resolve_dimension(item.size, available, item.natural);
    sizes[i] = clamp_to(size, item.min, item.max, available);
    used += sizes[i];
  }
  // Whatever the non-fraction items leave, never below zero.
  int remaining = std::max(0, available - used);
  if (weights > 0) {
    int given = 0;
    std::vector<std::size_t> fraction_items;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].size.kind != Dimension::Kind::fraction) continue;
      fraction_items.push_back(i);
      // Integer division rounds down, so the shares may fall short of `remaining`; for 10 cells
      // and weights 1 and 2 this gives 3 and 6.
      sizes[i] = remaining * std::max(0, items[i].size.value) / weights;
      given += sizes[i];
    }
    // The shortfall goes one cell at a time to fraction items in order, skipping zero-weight ones;
    // in the example above the first gets the tenth cell, so 4 and 6.
    for (std::size_t k = 0; given < remaining && k < fraction_items.size(); ++k, ++given) {
      if (items[fraction_items[k]].size.value > 0) ++sizes[fraction_items[k]];
    }
    // Min and max apply only after the sharing, so cells cut from an item by its max are not
    // handed to the others.
    for (std::size_t i : fraction_items) sizes[i] = clamp_to(sizes[i], items[i].min, items[i].max, available);
  }
  return sizes;
}

// Each enabled side counts one cell whatever the border kind; with no border nothing is reserved
// even where sides are enabled.
Edges BoxStyle::border_edges() const {
  if (border == BorderKind::none) return {};
  return {border_sides.top ? 1 : 0, border_sides.right ? 1 : 0, border_sides.bottom ? 1 : 0,
          border_sides.left ? 1 : 0};
}

Widget::Widget(std::string type) : m_type(std::move(type)) {}

Widget::~Widget() = default;

Widget& Widget::set_id(std::string id) {
  m_id = std::move(id);
  return *this;
}

bool Widget::has_class(std::string_view name) const {
  return std::find(m_classes.begin(), m_classes.end(), name) != m_classes.end();
}

// A name already present is not added twice, but a redraw is still requested.
Widget& Widget::add_class(std::string_view name) {
  if (!has_class(name)) m_classes.emplace_back(name);
  refresh();
  return *this;
}

Widget& Widget::remove_class(std::string_view name) {
  // Removes every copy of the name; nothing happens when it is absent apart from the redraw
  // request.
  std::erase(m_classes, name);
  refresh();
  return *this;
}

Widget& Widget::set_class(std::string_view name, bool on) {
  return on ? add_class(name) : remove_class(name);
}

Widget& Widget::set_inline_style(std::string_view declarations) {
  m_inline = parse_declarations(declarations);
  refresh();
  return *this;
}

// Only the parent link is set; the child finds its Ui through this tree's root. `child` must not
// be null.
void Widget::add_child(std::unique_ptr<Widget> child) {
  child->m_parent = this;
  m_children.push_back(std::move(child));
  refresh();
}

// Ui::detach runs while the child is still linked here, before it leaves the tree. Returns null
// when `child` is not a direct child of this widget.
std::unique_ptr<Widget> Widget::remove_child(const Widget& child) {
  for (auto it = m_children.begin(); it != m_children.end(); ++it) {
    if (it->get() != &child) continue;
    if (Ui* root = ui()) root->detach(child);
    std::unique_ptr<Widget> out = std::move(*it);
    m_children.erase(it);
    out->m_parent = nullptr;
    refresh();
    return out;
  }
  return nullptr;
}

// Every child is detached from focus and hover before the whole list is destroyed.
void Widget::clear_children() {
  if (Ui* root = ui()) {
    for (const auto& child : m_children) root->detach(*child);
  }
  m_children.clear();
  refresh();
}

// Depth-first in child order, this widget first, so the shallowest-earliest match is returned.
Widget* Widget::find(std::string_view id) {
  if (m_id == id) return this;
  for (auto& child : m_children) {
    if (Widget* found = child->find(id)) return found;
  }
  return nullptr;
}

// Climbs to the root; only the root's m_ui counts, so any widget unlinked from its parent reports
// no interface.
Ui* Widget::ui() const {
  const Widget* w = this;
  while (w->m_parent != nullptr) w = w->m_parent;
  return w->m_ui;
}

Widget& Widget::set_disabled(bool disabled) {
  m_disabled = disabled;
  refresh();
  return *this;
}

// True when this widget or any ancestor has its own disabled flag set.
bool Widget::effectively_disabled() const {
  for (const Widget* w = this; w != nullptr; w = w->m_parent) {
    if (w->m_disabled) return true;
  }
  return false;
}

bool Widget::has_focus() const {
  Ui* root = ui();
  return root != nullptr && root->focused() == this;
}

bool Widget::has_focus_within() const {
  Ui* root = ui();
  return root != nullptr && is_within(root->focused(), this);
}

bool Widget::hovered() const {
  Ui* root = ui();
  return root != nullptr && root->hovered() == this;
}

// The interface may refuse (hidden, disabled, not in the top layer); the result is ignored.
void Widget::focus() {
  if (Ui* root = ui()) root->focus(this);
}

// Bindings are appended in call order; a second binding for the same key is kept alongside the
// first.
Widget& Widget::bind(std::string key, std::string label, std::function<void()> action) {
  m_bindings.push_back({std::move(key), std::move(label), std::move(action)});
  return *this;
}

// Without a sheet entry for `part`, `base` comes back unchanged.
Style Widget::part_style(std::string_view part, Style base) const {
  auto it = m_part_styles.find(part);
  if (it == m_part_styles.end()) return base;
  return base + it->second;
}

Widget& Widget::set_border_title(std::string title) {
  m_border_title = std::move(title);
  refresh();
  return *this;
}

void Widget::refresh() const {
  if (Ui* root = ui()) root->request_redraw();
}

// Default content measure for containers. Hidden children are skipped. Vertically the width is the
// widest child and the height the sum; horizontally widths add up and each child is offered only
// what earlier ones left. Example across 20: a child 8 wide with margins 1 and 1 takes 10, so the
// next is offered 10 minus its margins. Only the width is capped at `max_width`.
Size Widget::measure(int max_width) const {
  Size out;
  const bool vertical_layout = m_style.layout == LayoutDirection::vertical;
  int remaining = max_width;
  for (const auto& child : m_children) {
    const BoxStyle& cs = child->style();
    if (!cs.display) continue;
    int avail = std::max(0, (vertical_layout ? max_width : remaining) - cs.margin.horizontal());
    Size s = child->natural_size(avail);
    int w = s.width + cs.margin.horizontal();
    int h = s.height + cs.margin.vertical();
    if (vertical_layout) {
      out.width = std::max(out.width, w);
      out.height += h;
    } else {
      out.width += w;
      out.height = std::max(out.height, h);
      remaining = std::max(0, remaining - w);
    }
  }
  out.width = std::min(out.width, std::max(0, max_width));
  return out;
}

// Width: a cells or percent style width is used (percent of `max_width`); otherwise the content is
// measured inside the chrome and the chrome added back. Example with a full border and padding 0
// 1: chrome is 4 wide and 2 high, so a 30-column limit measures content at 26. The width is then
// clamped and capped at `max_width`; only a cells height is fixed, other heights are measured at
// that final width.
Size Widget::natural_size(int max_width) const {
  const BoxStyle& s = m_style;
  Edges border = s.border_edges();
  int chrome_w = border.horizontal() + s.padding.horizontal();
  int chrome_h = border.vertical() + s.padding.vertical();
  int width;
  if (s.width.kind == Dimension::Kind::cells || s.width.kind == Dimension::Kind::percent) {
    width = resolve_dimension(s.width, max_width, max_width);
  } else {
    width = measure(std::max(0, max_width - chrome_w)).width + chrome_w;
  }
  width = std::min(clamp_to(width, s.min_width, s.max_width, max_width), std::max(max_width, 0));
  int height;
  if (s.height.kind == Dimension::Kind::cells) {
    height = s.height.value;
  } else {
    height = measure(std::max(0, width - chrome_w)).height + chrome_h;
  }
  return {width, height};
}

// The visible part is the outer box cut by the ancestors' clip; children are clipped to this
// widget's visible area, not to its content box.
void Widget::layout(const Rect& rect, const Rect& clip) {
  m_rect = rect;
  m_visible = rect.intersect(clip);
  Edges border = m_style.border_edges();
  const Edges& pad = m_style.padding;
  m_content = rect.inset(border.top + pad.top, border.right + pad.right, border.bottom + pad.bottom,
                         border.left + pad.left);
  layout_children(m_content, m_visible);
}

// Places the displayed children along the main axis by distribute() and sizes each across the
// other axis; margins separate them and the style's alignment places the group and each child.
void Widget::layout_children(const Rect& content, const Rect& clip) {
  std::vector<Widget*> shown;
  for (auto& child : m_children) {
    if (child->style().display) shown.push_back(child.get());
  }
  if (shown.empty()) return;
  const bool vertical_layout = m_style.layout == LayoutDirection::vertical;
  const int main_available = vertical_layout ? content.height : content.width;
  const int cross_available = vertical_layout ? content.width : content.height;

  std::vector<AxisItem> items;
  std::vector<Size> naturals;
  // In a horizontal layout each fixed or automatic child reduces the width offered to the ones
  // after it for measuring.
  int natural_remaining = content.width;
  for (Widget* child : shown) {
    const BoxStyle& cs = child->style();
    int avail_w = std::max(0, (vertical_layout ? content.width : natural_remaining) - cs.margin.horizontal());
    Size natural = child->natural_size(avail_w);
    naturals.push_back(natural);
    // A flexible item takes what the others leave: it must not starve the ones after it.
    if (!vertical_layout && cs.width.kind != Dimension::Kind::fraction)
      natural_remaining = std::max(0, natural_remaining - natural.width - cs.margin.horizontal());
    AxisItem item;
    item.size = vertical_layout ? cs.height : cs.width;
    item.natural = vertical_layout ? natural.height : natural.width;
    item.min = vertical_layout ? cs.min_height : cs.min_width;
    item.max = vertical_layout ? cs.max_height : cs.max_width;
    item.margin = vertical_layout ? cs.margin.vertical() : cs.margin.horizontal();
    items.push_back(item);
  }
  // Main-axis sizes for each displayed child, in the same order as `shown`.
  std::vector<int> sizes = distribute(items, main_available);

  int total = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) total += sizes[i] + items[i].margin;
  // Free main-axis space decides the start: for 7 free cells, center starts at 3 and end at 7.
  int free_main = std::max(0, main_available - total);
  Align main_align = vertical_layout ? m_style.align_y : m_style.align_x;
  Align cross_align = vertical_layout ? m_style.align_x : m_style.align_y;
  int cursor = main_align == Align::center ? free_main / 2 : main_align == Align::end ? free_main : 0;

  for (std::size_t i = 0; i < shown.size(); ++i) {
    Widget* child = shown[i];
    const BoxStyle& cs = child->style();
    int margin_before = vertical_layout ? cs.margin.top : cs.margin.left;
    int margin_after = vertical_layout ? cs.margin.bottom : cs.margin.right;
    int cross_margin_before = vertical_layout ? cs.margin.left : cs.margin.top;
    int cross_margins = vertical_layout ? cs.margin.horizontal() : cs.margin.vertical();
    int cross_room = std::max(0, cross_available - cross_margins);
    Dimension cross_dim = vertical_layout ? cs.width : cs.height;
    int cross_natural = vertical_layout ? naturals[i].width : naturals[i].height;
    int cross;
    // Across the axis a fraction fills the room left by the margins, automatic takes the natural
    // size, and cells or percent resolve against the full cross size (percent ignores the
    // margins).
    switch (cross_dim.kind) {
      case Dimension::Kind::fraction:
        cross = cross_room;
        break;
      case Dimension::Kind::automatic:
        cross = cross_natural;
        break;
      default:
        cross = resolve_dimension(cross_dim, cross_available, cross_room);
    }
    cross = clamp_to(cross, vertical_layout ? cs.min_width : cs.min_height,
                     vertical_layout ? cs.max_width : cs.max_height, cross_available);
    // Never wider than the room inside the cross margins, so margins stay free even when a min
    // asks for more.
    cross = std::min(cross, cross_room);
    int cross_free = cross_room - cross;
    int cross_offset = cross_align == Align::center ? cross_free / 2
                       : cross_align == Align::end  ? cross_free
                                                    : 0;

    cursor += margin_before;
    Rect r;
    if (vertical_layout) {
      r = {content.x + cross_margin_before + cross_offset, content.y + cursor, cross, sizes[i]};
    } else {
      r = {content.x + cursor, content.y + cross_margin_before + cross_offset, sizes[i], cross};
    }
    // Every child receives the same clip, this widget's visible area.
    child->layout(r, clip);
    cursor += sizes[i] + margin_after;
  }
}

void Widget::render(CellBuffer& buffer) const {
  // Hidden widgets and those wholly outside their clip skip their children too.
  if (!m_style.display || m_visible.empty()) return;
  Edges edges = m_style.border_edges();
  if (m_style.text.bg.is_set()) {
    // Inside a round border the background fills only the inside, so that the corners stay round
    // on what is behind the box; square borders are filled under.
    Style fill;
    fill.bg = m_style.text.bg;
    Rect area = m_style.border == BorderKind::round
                    ? m_rect.inset(edges.top, edges.right, edges.bottom, edges.left)
                    : m_rect;
    buffer.fill(area.intersect(m_visible), fill);
  }
  // Only a tall border without its own colour and with a background gets the two-tone look; the
  // upper pass draws the top and sides with the title, the lower pass only the bottom.
  if (m_style.border == BorderKind::tall && !m_style.border_color.is_set() && m_style.text.bg.is_set()) {
    // A raised block: a lighter edge above, a darker one below, both from the background.
    Style light{shade(m_style.text.bg, 0.18), m_style.text.bg};
    Style dark{shade(m_style.text.bg, -0.35), m_style.text.bg};
    BorderSides upper = m_style.border_sides;
    upper.bottom = false;
    BorderSides lower = BorderSides::none();
    lower.bottom = m_style.border_sides.bottom;
    buffer.draw_border(m_rect, m_visible, BorderKind::tall, light, upper, m_border_title,
                       m_style.border_title);
    buffer.draw_border(m_rect, m_visible, BorderKind::tall, dark, lower, {}, {});
  } else if (m_style.border != BorderKind::none) {
    Style border;
    border.fg = m_style.border_color.is_set() ? m_style.border_color : m_style.text.fg;
    if (m_style.border != BorderKind::round) border.bg = m_style.text.bg;
    Style title = m_style.text + m_style.border_title;
    title.bg = {};
    buffer.draw_border(m_rect, m_visible, m_style.border, border, m_style.border_sides, m_border_title,
                       title);
  }
  Rect content = m_content.intersect(m_visible);
  // The full content rectangle is passed, not the clipped one; draw() implementations clip through
  // content_clip().
  if (!content.empty()) draw(buffer, m_content);
  for (const auto& child : m_children) child->render(buffer);
}

void Widget::draw(CellBuffer&, const Rect&) const {}

// The default handlers decline, so events travel on to the containers.
bool Widget::on_key(const KeyEvent&) { return false; }

bool Widget::on_mouse(const MouseEvent&) { return false; }

bool Widget::on_paste(const PasteEvent&) { return false; }

// An empty `type` names the container after its direction. Horizontal containers get an automatic
// base height, so a row is as tall as its content.
Container::Container(LayoutDirection direction, std::string type)
    : Widget(type.empty() ? (direction == LayoutDirection::vertical ? "Vertical" : "Horizontal")
                          : std::move(type)) {
  base_style_mut().layout = direction;
  if (direction == LayoutDirection::horizontal) base_style_mut().height = Dimension::automatic();
}

// Passing an empty string still yields the "Vertical" type name through the constructor.
std::unique_ptr<Container> vertical(std::string type) {
  return std::make_unique<Container>(LayoutDirection::vertical, std::move(type));
}

std::unique_ptr<Container> horizontal(std::string type) {
  return std::make_unique<Container>(LayoutDirection::horizontal, std::move(type));
}

}  // namespace korvel::tui
