// The Logs screen until its implementation replaces this file.

#include "korvel/tui/screens/pending/pending_screen.hpp"
#include "korvel/tui/shell/screen_modules.hpp"

namespace korvel::tui::shell {

ScreenModule create_logs_screen_module(const OptionalPath&, const OptionalPath&) {
  return screens::pending_screen_module(std::string(SCREEN_ID_LOGS), "Logs", "Logs screen");
}

}  // namespace korvel::tui::shell
