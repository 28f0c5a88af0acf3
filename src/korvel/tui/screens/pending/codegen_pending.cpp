// The Codegen screen until its implementation replaces this file.

#include "korvel/tui/screens/pending/pending_screen.hpp"
#include "korvel/tui/shell/screen_modules.hpp"

namespace korvel::tui::shell {

ScreenModule create_codegen_screen_module(const OptionalPath&, const OptionalPath&) {
  return screens::pending_screen_module(std::string(SCREEN_ID_CODEGEN), "Codegen", "Codegen screen");
}

}  // namespace korvel::tui::shell
