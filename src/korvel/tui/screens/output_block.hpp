#pragma once

#include "korvel/tui/toolkit/widget.hpp"

namespace korvel::tui::screens {

// A block that takes the rest of a screen's height (give it "height: 1fr") with one child that
// scrolls inside it: the block is measured with that child at `min_rows`, so a long summary
// scrolls in its own area instead of stretching the screen past the terminal.
class OutputBlock : public Container {
 public:
  explicit OutputBlock(int min_rows)
      : Container(LayoutDirection::vertical, "Vertical"), m_min_rows(min_rows) {}
  void set_viewer(const Widget* viewer) { m_viewer = viewer; }
  Size measure(int max_width) const override {
    const BoxStyle& own = style();
    const Edges border = own.border_edges();
    const int inner_width = std::max(0, max_width - border.left - border.right - own.padding.horizontal());
    int height = border.top + border.bottom + own.padding.vertical();
    for (const auto& child : children()) {
      const BoxStyle& style = child->style();
      if (!style.display) continue;
      const int rows = child.get() == m_viewer
                           ? m_min_rows
                           : child->natural_size(std::max(0, inner_width - style.margin.horizontal())).height;
      height += rows + style.margin.vertical();
    }
    return {max_width, height};
  }

 private:
  int m_min_rows;
  const Widget* m_viewer = nullptr;
};

}  // namespace korvel::tui::screens
