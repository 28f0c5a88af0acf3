/*
 * Builds a placeholder screen module: pending_screen_module fills in the id, title and help text,
 * plus a build function whose every call creates a fresh PendingScreen showing the title above a
 * fixed notice.
 */
#include "korvel/tui/screens/pending/pending_screen.hpp"

#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

namespace {

class PendingScreen : public shell::BaseScreen {
 public:
  explicit PendingScreen(const std::string& title) : BaseScreen("PendingScreen") {
    emplace<Label>(Text(title)).add_class("panel-title").add_class("screen-title");
    auto& panel = emplace<Container>(LayoutDirection::vertical, "Vertical");
    panel.add_class("panel");
    panel.emplace<Label>(Text("This screen is not available in this build yet.")).add_class("text-muted");
  }
};

}  // namespace

shell::ScreenModule pending_screen_module(std::string screen_id, std::string title, std::string help_text) {
  shell::ScreenModule module;
  module.screen_id = std::move(screen_id);
  // Copied rather than moved, because the build lambda below captures title afterwards and would
  // otherwise hold a moved-from string.
  module.title = title;
  module.help_text = std::move(help_text);
  module.build = [title] { return std::make_unique<PendingScreen>(title); };
  return module;
}

}  // namespace korvel::tui::screens
