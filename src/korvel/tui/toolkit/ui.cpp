/*
 * Keeps a stack of layers: layer 0 is the screen, and any layers above it are modal widgets. Each
 * layer has its own root and focused widget, and only the top layer receives focus, keys and mouse
 * hits. Keys travel from the focused widget up to the layer root, then go to Tab focus movement,
 * then to global bindings. Each render restyles every layer from the toolkit's default sheet and
 * the application's sheets, then lays out and draws the layers bottom up, dimming what lies under
 * any layer whose options ask for a backdrop. Every change that affects the screen calls
 * request_redraw, which forwards to an optional hook.
 */
#include "korvel/tui/toolkit/ui.hpp"

#include <algorithm>
#include <array>

namespace korvel::tui {

namespace {

// Depth-first pre-order, so the focus chain follows tree order; a widget with display off hides
// its whole subtree.
void collect_focusable(Widget& widget, std::vector<Widget*>& out, bool (*ok)(const Widget&)) {
  if (!widget.style().display) return;
  if (ok(widget)) out.push_back(&widget);
  for (const auto& child : widget.children()) collect_focusable(*child, out, ok);
}

bool focusable_widget(const Widget& w) { return w.can_focus() && !w.effectively_disabled(); }

// Checks every ancestor, because focus() may be handed any widget, not only one reached from the
// root.
bool displayed(const Widget& widget) {
  for (const Widget* w = &widget; w != nullptr; w = w->parent()) {
    if (!w->style().display) return false;
  }
  return true;
}

Widget* deepest_at(Widget& widget, int x, int y) {
  if (!widget.style().display || !widget.visible_rect().contains(x, y)) return nullptr;
  const auto& children = widget.children();
  // Children are tried last to first, so among overlapping children the one drawn later, on top,
  // wins; if no child contains the point, the widget itself is the hit.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (Widget* hit = deepest_at(**it, x, y)) return hit;
  }
  return &widget;
}

void collect_animation(const Widget& widget, std::optional<std::chrono::milliseconds>& best) {
  if (!widget.style().display || widget.visible_rect().empty()) return;
  if (auto interval = widget.animation_interval()) {
    // Keeps the shortest interval, e.g. 80 ms and 120 ms give 80 ms.
    if (!best || *interval < *best) best = interval;
  }
  for (const auto& child : widget.children()) collect_animation(*child, best);
}

}  // namespace

// A widget counts as within itself. A null widget or a null ancestor gives false.
bool is_within(const Widget* widget, const Widget* ancestor) {
  if (ancestor == nullptr) return false;
  for (const Widget* w = widget; w != nullptr; w = w->parent()) {
    if (w == ancestor) return true;
  }
  return false;
}

// Layer 0 always exists, so front() and back() are valid even with no root set.
Ui::Ui() { m_layers.push_back(Layer{}); }

Ui::~Ui() {
  // Modals first, so that a screen widget that owns one (an open drop-down) finds it gone.
  while (m_layers.size() > 1) m_layers.pop_back();
  if (m_layers.front().root) m_layers.front().root->set_ui(nullptr);
  m_layers.front().root.reset();
}

std::unique_ptr<Widget> Ui::set_root(std::unique_ptr<Widget> root) {
  Layer& base = m_layers.front();
  std::unique_ptr<Widget> old = std::move(base.root);
  // The old tree is detached and returned; focus and hover are cleared because they pointed into
  // it.
  if (old) old->set_ui(nullptr);
  base.root = std::move(root);
  if (base.root) base.root->set_ui(this);
  base.focus = nullptr;
  m_hovered = nullptr;
  request_redraw();
  return old;
}

Widget* Ui::root() const { return m_layers.front().root.get(); }

Widget& Ui::push_modal(std::unique_ptr<Widget> modal, ModalOptions options) {
  modal->set_ui(this);
  m_layers.push_back(Layer{std::move(modal), options, nullptr});
  Widget& ref = *m_layers.back().root;
  // The modal's styles are needed to know what it can focus before it is first drawn.
  apply_styles(ref);
  // The modal's first focusable widget that does not take text gets focus; if none qualifies,
  // focus is cleared.
  focus_first_button();
  request_redraw();
  return ref;
}

std::unique_ptr<Widget> Ui::pop_modal() {
  // The base layer is never popped.
  if (m_layers.size() <= 1) return nullptr;
  return close_modal(*m_layers.back().root);
}

std::unique_ptr<Widget> Ui::close_modal(const Widget& modal) {
  // Starts at 1, so only modals can be closed, at any depth; the layer's focus goes with it.
  for (std::size_t i = 1; i < m_layers.size(); ++i) {
    if (m_layers[i].root.get() != &modal) continue;
    std::unique_ptr<Widget> out = std::move(m_layers[i].root);
    m_layers.erase(m_layers.begin() + static_cast<long>(i));
    out->set_ui(nullptr);
    if (is_within(m_hovered, out.get())) m_hovered = nullptr;
    request_redraw();
    return out;
  }
  return nullptr;
}

Widget* Ui::top_modal() const { return m_layers.size() > 1 ? m_layers.back().root.get() : nullptr; }

// Later sheets win over earlier ones at equal specificity, through the sheet index in
// apply_styles.
void Ui::add_style_sheet(StyleSheet sheet) {
  m_sheets.push_back(std::move(sheet));
  request_redraw();
}

void Ui::clear_style_sheets() {
  m_sheets.clear();
  request_redraw();
}

void Ui::bind_global(std::string key, std::string label, std::function<void()> action, GlobalScope scope) {
  m_globals.push_back({std::move(key), std::move(label), std::move(action)});
  // Kept parallel with m_globals by index.
  m_global_scopes.push_back(scope);
}

Ui::Layer* Ui::top_layer() { return &m_layers.back(); }
const Ui::Layer* Ui::top_layer() const { return &m_layers.back(); }

bool Ui::in_top_layer(const Widget* widget) const { return is_within(widget, top_layer()->root.get()); }

bool Ui::is_focusable(const Widget* widget) const {
  // Restricting to the top layer keeps widgets under a modal from taking focus.
  return widget != nullptr && in_top_layer(widget) && focusable_widget(*widget) && displayed(*widget);
}

void Ui::detach(const Widget& subtree) {
  for (Layer& layer : m_layers) {
    // Clears focus in every layer, not only the top one, since a removed subtree may belong to any
    // layer.
    if (is_within(layer.focus, &subtree)) layer.focus = nullptr;
  }
  if (is_within(m_hovered, &subtree)) m_hovered = nullptr;
}

Widget* Ui::focused() const { return top_layer()->focus; }

bool Ui::focus(Widget* widget) {
  Widget* previous = focused();
  if (widget == nullptr) {
    top_layer()->focus = nullptr;
  } else {
    // A refused widget leaves focus unchanged and returns false; nullptr always succeeds.
    if (!is_focusable(widget)) return false;
    top_layer()->focus = widget;
  }
  // Callbacks fire only on an actual change, the old widget first.
  if (previous != widget) {
    if (previous != nullptr) previous->on_focus_changed(false);
    if (widget != nullptr) widget->on_focus_changed(true);
    m_reveal_focus = true;
    request_redraw();
  }
  return true;
}

std::vector<Widget*> Ui::focus_chain() const {
  std::vector<Widget*> out;
  if (Widget* r = top_layer()->root.get()) collect_focusable(*r, out, focusable_widget);
  return out;
}

bool Ui::focus_next() {
  std::vector<Widget*> chain = focus_chain();
  if (chain.empty()) return false;
  auto it = std::find(chain.begin(), chain.end(), focused());
  // Wraps around: with chain [a, b, c] and c focused, a comes next. A focus outside the chain, or
  // none, starts at the front.
  Widget* next = it == chain.end() || it + 1 == chain.end() ? chain.front() : *(it + 1);
  return focus(next);
}

bool Ui::focus_previous() {
  std::vector<Widget*> chain = focus_chain();
  if (chain.empty()) return false;
  auto it = std::find(chain.begin(), chain.end(), focused());
  Widget* previous = it == chain.end() || it == chain.begin() ? chain.back() : *(it - 1);
  return focus(previous);
}

bool Ui::focus_first_button() {
  for (Widget* w : focus_chain()) {
    // Skips text-taking widgets, so a dialog opens on its first button instead of an input.
    if (!w->takes_text()) return focus(w);
  }
  focus(nullptr);
  return false;
}

bool Ui::dispatch(const Event& event) {
  if (const auto* key = std::get_if<KeyEvent>(&event)) return dispatch_key(*key);
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) return dispatch_mouse(*mouse);
  if (const auto* paste = std::get_if<PasteEvent>(&event)) {
    for (Widget* w = focused(); w != nullptr; w = w->parent()) {
      if (w->on_paste(*paste)) return true;
    }
    return false;
  }
  // Only a resize reaches here, since key, mouse and paste events returned above.
  request_redraw();  // a resize: the next frame is laid out at the new size
  return true;
}

bool Ui::dispatch_key(const KeyEvent& key) {
  const std::string name = key.name();
  Widget* layer_root = top_layer()->root.get();
  Widget* start = focused() != nullptr ? focused() : layer_root;
  for (Widget* w = start; w != nullptr; w = w->parent()) {
    // Disabled ancestors are skipped, but the layer root still gets its turn.
    if (w->effectively_disabled() && w != layer_root) continue;
    if (w->on_key(key)) {
      request_redraw();
      return true;
    }
    for (const Binding& b : w->bindings()) {
      if (b.key != name) continue;
      auto action = b.action;  // the action may remove the widget that holds the binding
      action();
      request_redraw();
      return true;
    }
    // The walk ends at the layer root, so widgets above it never see keys.
    if (w == layer_root) break;
  }
  if (name == "tab" || name == "shift+tab") {
    // Tab is tried only after no widget used the key; if nothing can take focus, the key falls
    // through to the global bindings.
    if (name == "tab" ? focus_next() : focus_previous()) return true;
  }
  const bool modal_open = m_layers.size() > 1;
  for (std::size_t i = 0; i < m_globals.size(); ++i) {
    if (m_globals[i].key != name) continue;
    // While a modal is open, only globals scoped as always run.
    if (modal_open && m_global_scopes[i] != GlobalScope::always) continue;
    auto action = m_globals[i].action;
    action();
    request_redraw();
    return true;
  }
  return false;
}

bool Ui::dispatch_mouse(const MouseEvent& mouse) {
  Widget* target = widget_at(mouse.x, mouse.y);
  if (mouse.action == MouseAction::move) {
    if (target != m_hovered) {
      m_hovered = target;
      request_redraw();
    }
    // A move only updates hover; it counts as handled when it is over a widget.
    return target != nullptr;
  }
  if (target == nullptr) {
    if (mouse.action == MouseAction::press && m_layers.size() > 1 &&
        top_layer()->options.close_on_outside_click) {
      pop_modal();
      return true;
    }
    return false;
  }
  // A left press focuses the nearest focusable ancestor before any handler sees the event.
  if (mouse.action == MouseAction::press && mouse.button == MouseButton::left) {
    for (Widget* w = target; w != nullptr; w = w->parent()) {
      if (is_focusable(w)) {
        focus(w);
        break;
      }
    }
  }
  for (Widget* w = target; w != nullptr; w = w->parent()) {
    if (w->effectively_disabled()) continue;
    if (w->on_mouse(mouse)) {
      request_redraw();
      return true;
    }
  }
  // An unhandled press on a widget still counts as handled; other actions do not.
  return mouse.action == MouseAction::press;
}

Widget* Ui::widget_at(int x, int y) const {
  Widget* r = top_layer()->root.get();
  return r == nullptr ? nullptr : deepest_at(*r, x, y);
}

void Ui::apply_styles(Widget& widget) {
  struct Match {
    std::array<int, 3> specificity;
    std::size_t sheet;
    int order;
    const std::vector<Declaration>* declarations;
  };
  // Collects every matching rule for the widget, or for one of its parts, from the default sheet
  // (index 0) and the application sheets (index i + 1).
  auto matching = [&](std::string_view part) {
    std::vector<Match> matches;
    auto scan = [&](const StyleSheet& sheet, std::size_t index) {
      for (const StyleRule& rule : sheet.rules()) {
        if (selector_matches(rule.selector, widget, part)) {
          matches.push_back({rule.selector.specificity(), index, rule.order, &rule.declarations});
        }
      }
    };
    scan(default_style_sheet(), 0);
    for (std::size_t i = 0; i < m_sheets.size(); ++i) scan(m_sheets[i], i + 1);
    // The application's sheets always win over the toolkit's defaults, whatever the specificity.
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
      // Sorting default-sheet matches first and applying in order means any application rule lands
      // after them: a default rule of specificity (1,0,0) still loses to an application rule of
      // (0,0,1).
      if ((a.sheet == 0) != (b.sheet == 0)) return a.sheet == 0;
      if (a.specificity != b.specificity) return a.specificity < b.specificity;
      if (a.sheet != b.sheet) return a.sheet < b.sheet;
      return a.order < b.order;
    });
    return matches;
  };
  BoxStyle style = widget.base_style();
  for (const Match& m : matching({})) apply_declarations(style, *m.declarations);
  // Inline declarations come after every sheet, so they win over all of them.
  apply_declarations(style, widget.inline_declarations());
  // Text colour is inherited, as in CSS; a parent's background shows through on its own.
  if (!style.text.fg.is_set() && widget.parent() != nullptr) style.text.fg = widget.parent()->style().text.fg;
  widget.set_computed_style(style);
  for (std::string_view part : widget.parts()) {
    // Parts keep only the text style, built from an empty Style, not the widget's own.
    BoxStyle part_box;
    part_box.text = Style{};
    for (const Match& m : matching(part)) apply_declarations(part_box, *m.declarations);
    if (m_monochrome && (part.ends_with("--selected") || part.ends_with("--cursor")))
      part_box.text.reverse = true;
    widget.set_part_style(std::string(part), part_box.text);
  }
  for (const auto& child : widget.children()) apply_styles(*child);
}

Rect Ui::modal_rect(const Layer& layer, const Rect& screen) const {
  const Widget& w = *layer.root;
  if (layer.options.placement == ModalOptions::Placement::fill) return screen;
  const BoxStyle& s = w.style();
  int width =
      s.width.kind == Dimension::Kind::fraction ? screen.width : resolve_dimension(s.width, screen.width, -1);
  if (width < 0) width = w.natural_size(screen.width).width;
  if (s.max_width) width = std::min(width, resolve_dimension(*s.max_width, screen.width, width));
  width = std::clamp(width, 0, screen.width);
  int height = s.height.kind == Dimension::Kind::fraction ? screen.height : -1;
  if (s.height.kind == Dimension::Kind::cells || s.height.kind == Dimension::Kind::percent) {
    height = resolve_dimension(s.height, screen.height, 0);
  }
  // Heights other than fraction, cells or percent use the natural height at the chosen width.
  if (height < 0) height = w.natural_size(width).height;
  if (s.max_height) height = std::min(height, resolve_dimension(*s.max_height, screen.height, height));
  height = std::clamp(height, 0, screen.height);
  if (layer.options.placement == ModalOptions::Placement::anchored) {
    // Anchored boxes shift left only as far as needed to fit, and move up only when they would run
    // past the bottom.
    int x = std::clamp(layer.options.anchor.x, 0, std::max(0, screen.width - width));
    int y = layer.options.anchor.y;
    if (y + height > screen.height) y = std::max(0, screen.height - height);
    return {x, y, width, height};
  }
  // Otherwise centred: a 40x10 box on 80x24 lands at (20, 7).
  return {(screen.width - width) / 2, (screen.height - height) / 2, width, height};
}

void Ui::render(CellBuffer& buffer) {
  buffer.clear();
  m_cursor.reset();
  const Rect screen = buffer.bounds();
  for (Layer& layer : m_layers) {
    // Styles are recomputed for every layer on each frame, before any layout.
    if (layer.root) apply_styles(*layer.root);
  }
  auto lay_out = [&](Layer& layer) {
    Rect r = &layer == &m_layers.front() ? screen : modal_rect(layer, screen);
    layer.root->layout(r, screen);
  };
  for (std::size_t i = 0; i < m_layers.size(); ++i) {
    Layer& layer = m_layers[i];
    if (!layer.root) continue;
    lay_out(layer);
    // Revealing runs only for the top layer, and only on the first render after a focus change.
    if (i + 1 == m_layers.size() && m_reveal_focus && layer.focus != nullptr) {
      // Scrolling containers bring the focused widget into view; then the layer is laid out again.
      bool moved = false;
      for (Widget* w = layer.focus->parent(); w != nullptr; w = w->parent())
        moved |= w->reveal(layer.focus->rect());
      if (moved) lay_out(layer);
    }
    if (i > 0 && layer.options.backdrop) {
      // What lies under a dialog recedes: its colours darken (terminals without colour dim it).
      buffer.map_styles(screen, [](Style s) {
        if (s.fg.kind() == Color::Kind::rgb) {
          s.fg = shade(s.fg, -0.45);
        } else {
          s.dim = true;
        }
        if (s.bg.kind() == Color::Kind::rgb) s.bg = shade(s.bg, -0.35);
        return s;
      });
    }
    // Drawn after the backdrop, so only the layers below are darkened.
    layer.root->render(buffer);
  }
  m_reveal_focus = false;
  if (Widget* f = focused()) {
    // The cursor is shown only when it lies inside the focused widget's visible area.
    if (auto c = f->cursor(); c && f->visible_rect().contains(c->x, c->y)) m_cursor = c;
  }
}

// The shortest interval across all layers, or none when nothing animates.
std::optional<std::chrono::milliseconds> Ui::animation_interval() const {
  std::optional<std::chrono::milliseconds> best;
  for (const Layer& layer : m_layers) {
    if (layer.root) collect_animation(*layer.root, best);
  }
  return best;
}

void Ui::request_redraw() {
  // Without a hook, redraw requests are dropped.
  if (m_redraw_hook) m_redraw_hook();
}

}  // namespace korvel::tui
