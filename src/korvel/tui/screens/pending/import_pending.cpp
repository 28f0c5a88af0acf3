// The Import screen until its implementation replaces this file.

#include "korvel/tui/screens/pending/pending_screen.hpp"
#include "korvel/tui/shell/screen_modules.hpp"

namespace korvel::tui::shell {

ScreenModule create_import_screen_module(const OptionalPath&, const OptionalPath&) {
  return screens::pending_screen_module(std::string(SCREEN_ID_IMPORT), "Import", "Import screen");
}

}  // namespace korvel::tui::shell
