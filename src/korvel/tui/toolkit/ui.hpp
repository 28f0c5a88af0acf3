#pragma once

// The interface root: the screen's widget tree, the modal stack over it, the focus, key
// precedence and the style sheets. It knows nothing of terminals: it renders into a cell buffer
// and is driven by events, so every screen can be tested off-terminal.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "korvel/tui/toolkit/widget.hpp"

namespace korvel::tui {

// How a modal is placed over the screen.
struct ModalOptions {
  enum class Placement : std::uint8_t { center, anchored, fill };
  Placement placement = Placement::center;
  Point anchor;          // top-left corner for `anchored` (moved to stay on screen)
  bool backdrop = true;  // dims what lies under it
  bool close_on_outside_click = false;
};

// Whether a global binding also works while a modal is open.
enum class GlobalScope : std::uint8_t { screen_only, always };

class Ui {
 public:
  using Clock = std::chrono::steady_clock;

  Ui();
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // Replaces the screen (the bottom layer). Nothing has the focus afterwards, so the screen's
  // and the global single-letter keys work at once; call focus_first_button() or focus() to
  // start elsewhere. Returns the old screen.
  std::unique_ptr<Widget> set_root(std::unique_ptr<Widget> root);
  Widget* root() const;

  // Opens a modal on top. Focus moves into it: to its first focusable widget that does not take
  // text, else nowhere (the modal's own bindings still work). The focus of the layer below is
  // remembered and comes back when the modal closes.
  Widget& push_modal(std::unique_ptr<Widget> modal, ModalOptions options = {});
  // Closes the top modal (nothing when none is open).
  std::unique_ptr<Widget> pop_modal();
  // Closes `modal` wherever it is in the stack (nothing when it is not open).
  std::unique_ptr<Widget> close_modal(const Widget& modal);
  std::size_t modal_count() const { return m_layers.empty() ? 0 : m_layers.size() - 1; }
  Widget* top_modal() const;

  // Style sheets apply in the order added, over the toolkit's defaults; within them the more
  // specific selector wins, then the later rule.
  void add_style_sheet(StyleSheet sheet);
  void clear_style_sheets();

  // Keys that work anywhere unless the focused widget or one of its containers takes them.
  void bind_global(std::string key, std::string label, std::function<void()> action,
                   GlobalScope scope = GlobalScope::screen_only);
  const std::vector<Binding>& global_bindings() const { return m_globals; }

  // Focus within the top layer. focus(nullptr) clears it; a widget that cannot take the focus
  // (hidden, disabled, not focusable, not in the top layer) is refused and false returned.
  Widget* focused() const;
  bool focus(Widget* widget);
  // Moves along the focus chain (tree order of the top layer), wrapping around.
  bool focus_next();
  bool focus_previous();
  // Focuses the first focusable widget of the top layer that does not take text.
  bool focus_first_button();
  std::vector<Widget*> focus_chain() const;
  Widget* hovered() const { return m_hovered; }

  // Routes one event. Keys go to the focused widget (or the top layer when nothing is focused),
  // then to each of its containers up to the layer's root (their on_key, then their bindings),
  // then Tab/Shift+Tab move the focus, then the global bindings. A press focuses the widget
  // under the pointer (or its nearest focusable container) and is delivered to it and then its
  // containers; wheel events likewise without changing the focus. Only the top layer gets
  // events. Returns whether something handled the event.
  bool dispatch(const Event& event);

  // Styles, lays out and draws every layer into `buffer`, which is cleared first.
  void render(CellBuffer& buffer);
  // Where the terminal cursor should be after the last render (a focused text input), if shown.
  std::optional<Point> cursor() const { return m_cursor; }
  // The shortest animation interval among displayed widgets, if any animate.
  std::optional<std::chrono::milliseconds> animation_interval() const;

  // Without colours (NO_COLOR) selection bars and table cursors, which colours alone mark, are
  // drawn in reverse video instead. The application runner sets this from its colour depth.
  void set_monochrome(bool monochrome) { m_monochrome = monochrome; }

  // The time animations are drawn at (steady clock unless replaced, for tests).
  Clock::time_point now() const { return m_clock ? m_clock() : Clock::now(); }
  void set_clock(std::function<Clock::time_point()> clock) { m_clock = std::move(clock); }

  // Widgets call this when they changed outside an event; the hook (the application's loop)
  // schedules a frame.
  void request_redraw();
  void set_redraw_hook(std::function<void()> hook) { m_redraw_hook = std::move(hook); }

  // The deepest displayed widget of the top layer at (x, y).
  Widget* widget_at(int x, int y) const;

  // Called by a widget before `subtree` leaves the tree: focus and hover inside it are dropped.
  void detach(const Widget& subtree);

 private:
  struct Layer {
    std::unique_ptr<Widget> root;
    ModalOptions options;
    Widget* focus = nullptr;
  };
  Layer* top_layer();
  const Layer* top_layer() const;
  bool in_top_layer(const Widget* widget) const;
  bool is_focusable(const Widget* widget) const;
  bool dispatch_key(const KeyEvent& key);
  bool dispatch_mouse(const MouseEvent& mouse);
  void apply_styles(Widget& widget);
  Rect modal_rect(const Layer& layer, const Rect& screen) const;

  std::vector<Layer> m_layers;  // [0] is the screen; the rest modals, bottom to top
  std::vector<StyleSheet> m_sheets;
  std::vector<Binding> m_globals;
  std::vector<GlobalScope> m_global_scopes;
  Widget* m_hovered = nullptr;
  std::optional<Point> m_cursor;
  std::function<Clock::time_point()> m_clock;
  std::function<void()> m_redraw_hook;
  bool m_reveal_focus = false;
  bool m_monochrome = false;
};

// Whether `widget` is `ancestor` or lies inside it.
bool is_within(const Widget* widget, const Widget* ancestor);

}  // namespace korvel::tui
