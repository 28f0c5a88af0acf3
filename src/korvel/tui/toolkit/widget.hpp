#pragma once

// The widget layer: a widget is a box (margin, border, padding, content) laid out in a region of
// the cell buffer; it draws its content there and handles the events routed to it. Any widget
// may hold children, laid out vertically or horizontally by its style.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/toolkit/cell_buffer.hpp"
#include "korvel/tui/toolkit/events.hpp"
#include "korvel/tui/toolkit/style_sheet.hpp"

namespace korvel::tui {

class Ui;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// A key binding: what a key does while its widget (or one inside it) has the focus.
struct Binding {
  std::string key;  // KeyEvent::name() form: "enter", "ctrl+p", "q"
  std::string label;
  std::function<void()> action;
};

class Widget {
 public:
  // `type` is the name style sheets select it by ("Button", "DataTable").
  explicit Widget(std::string type = "Widget");
  virtual ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // Identity for style sheets and lookups.
  const std::string& type_name() const { return m_type; }
  const std::string& id() const { return m_id; }
  Widget& set_id(std::string id);
  bool has_class(std::string_view name) const;
  Widget& add_class(std::string_view name);
  Widget& remove_class(std::string_view name);
  Widget& set_class(std::string_view name, bool on);
  const std::vector<std::string>& classes() const { return m_classes; }
  // Declarations applied after every style sheet ("width: 24; padding: 0 1").
  Widget& set_inline_style(std::string_view declarations);

  // The tree. Children are owned; add() returns a reference to the added child.
  Widget* parent() const { return m_parent; }
  const std::vector<std::unique_ptr<Widget>>& children() const { return m_children; }
  template <typename T>
  T& add(std::unique_ptr<T> child) {
    T& ref = *child;
    add_child(std::move(child));
    return ref;
  }
  template <typename T, typename... Args>
  T& emplace(Args&&... args) {
    return add(std::make_unique<T>(std::forward<Args>(args)...));
  }
  void add_child(std::unique_ptr<Widget> child);
  // Removes and returns a child (nothing when it is not a child of this widget).
  std::unique_ptr<Widget> remove_child(const Widget& child);
  void clear_children();
  // The first widget in this subtree (this one included) with that id.
  Widget* find(std::string_view id);
  template <typename T>
  T* find_as(std::string_view id) {
    return dynamic_cast<T*>(find(id));
  }
  // The interface this widget is shown in, if any.
  Ui* ui() const;

  // State.
  bool disabled() const { return m_disabled; }
  Widget& set_disabled(bool disabled);
  // Disabled itself or inside a disabled container.
  bool effectively_disabled() const;
  bool has_focus() const;
  bool has_focus_within() const;
  bool hovered() const;
  // Takes part in the focus chain (Tab order) when also displayed and enabled.
  virtual bool can_focus() const { return m_can_focus; }
  Widget& set_can_focus(bool on) {
    m_can_focus = on;
    return *this;
  }
  // Whether the widget takes typed text: such widgets never get the focus on their own when a
  // screen or dialog is shown, so that single-letter keys keep their global meaning.
  virtual bool takes_text() const { return false; }
  // Asks the interface to focus this widget.
  void focus();

  // Key bindings of this widget, consulted after on_key() declined the key.
  Widget& bind(std::string key, std::string label, std::function<void()> action);
  const std::vector<Binding>& bindings() const { return m_bindings; }

  // Style: the widget's computed box style (defaults, then sheets, then inline declarations).
  const BoxStyle& style() const { return m_style; }
  BoxStyle& mutable_style() { return m_style; }
  // The text style of a component part ("datatable--cursor") as the sheets set it, over `base`.
  Style part_style(std::string_view part, Style base = {}) const;
  // Parts this widget draws with their own style; the interface computes their styles.
  virtual std::vector<std::string_view> parts() const { return {}; }
  // Text in the top border.
  Widget& set_border_title(std::string title);
  const std::string& border_title() const { return m_border_title; }

  // Geometry of the last layout (absolute cells): the outer box (border included, margin not),
  // the content box inside border and padding, and the visible part of the box (inside every
  // scrolling ancestor).
  const Rect& rect() const { return m_rect; }
  const Rect& content_rect() const { return m_content; }
  const Rect& visible_rect() const { return m_visible; }

  // Natural size of the content (inside padding and border) when at most `max_width` columns are
  // available. Containers measure their children.
  virtual Size measure(int max_width) const;
  // Natural outer size (border and padding included, margin not) within `max_width` columns,
  // following the style's fixed sizes where it has them.
  Size natural_size(int max_width) const;

  // Lays the widget out in `rect` (its outer box); `clip` is the part of the screen that may
  // show it. Containers place their children; widgets that scroll override this.
  virtual void layout(const Rect& rect, const Rect& clip);
  // Draws the box (background, border and title), the content and then the children.
  void render(CellBuffer& buffer) const;
  // The content, inside content_rect(); the buffer clips to visible_rect().
  virtual void draw(CellBuffer& buffer, const Rect& content) const;

  // Events: return true when handled. Mouse coordinates are absolute.
  virtual bool on_key(const KeyEvent& key);
  virtual bool on_mouse(const MouseEvent& mouse);
  virtual bool on_paste(const PasteEvent& paste);
  // Where the terminal cursor should stand while this widget has the focus (absolute), if
  // anywhere.
  virtual std::optional<Point> cursor() const { return std::nullopt; }
  // How often the widget changes on its own (animations); the interface redraws that often
  // while it is displayed.
  virtual std::optional<std::chrono::milliseconds> animation_interval() const { return std::nullopt; }

  // Scrolls, if this widget scrolls, so that `target` (absolute, as laid out now) comes into
  // view. Returns whether anything moved.
  virtual bool reveal(const Rect& target) {
    (void)target;
    return false;
  }
  // Called by the interface when the focus enters or leaves this widget.
  virtual void on_focus_changed(bool focused) { (void)focused; }

  // For the interface and the style sheets.
  void set_computed_style(BoxStyle style) { m_style = std::move(style); }
  const BoxStyle& base_style() const { return m_base; }
  BoxStyle& base_style_mut() { return m_base; }
  const std::vector<Declaration>& inline_declarations() const { return m_inline; }
  void set_part_style(std::string part, Style style) { m_part_styles[std::move(part)] = style; }
  void set_ui(Ui* ui) { m_ui = ui; }

 protected:
  // Lays out the children in the content box by the style's layout direction.
  void layout_children(const Rect& content, const Rect& clip);
  // The part of the content box that is on screen: where draw() may write.
  Rect content_clip() const { return m_content.intersect(m_visible); }
  // Requests a redraw (state changed outside an event the interface routed).
  void refresh() const;
  // Text style of the content: the computed style's text style.
  const Style& text_style() const { return m_style.text; }

  Rect m_rect;
  Rect m_content;
  Rect m_visible;

 private:
  std::string m_type;
  std::string m_id;
  std::vector<std::string> m_classes;
  std::vector<Declaration> m_inline;
  Widget* m_parent = nullptr;
  Ui* m_ui = nullptr;  // set on the root of a layer; children ask their root
  std::vector<std::unique_ptr<Widget>> m_children;
  std::vector<Binding> m_bindings;
  BoxStyle m_base;
  BoxStyle m_style;
  std::map<std::string, Style, std::less<>> m_part_styles;
  std::string m_border_title;
  bool m_disabled = false;
  bool m_can_focus = false;
};

// A plain vertical or horizontal container.
class Container : public Widget {
 public:
  explicit Container(LayoutDirection direction = LayoutDirection::vertical, std::string type = "");
};

std::unique_ptr<Container> vertical(std::string type = "Vertical");
std::unique_ptr<Container> horizontal(std::string type = "Horizontal");

// Sizes along one axis: `available` cells shared among items. Fixed and percent sizes are
// taken first, automatic items their natural size, the rest is shared among fractions by weight
// (remainders to the first ones). Each item's min and max are respected. Exposed for tests.
struct AxisItem {
  Dimension size;
  int natural = 0;
  std::optional<Dimension> min, max;
  int margin = 0;  // margins before and after, both counted
};
std::vector<int> distribute(const std::vector<AxisItem>& items, int available);
// An RGB colour moved towards white (positive `amount`, 0..1) or black (negative); other kinds
// unchanged.
Color shade(const Color& color, double amount);
// A dimension in cells against `available` (fractions and automatic resolve to `fallback`).
int resolve_dimension(const Dimension& d, int available, int fallback);

}  // namespace korvel::tui
