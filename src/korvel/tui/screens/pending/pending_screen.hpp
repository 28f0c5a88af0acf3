#pragma once

// Stands in for a screen that this build does not have yet: its title and a notice, so that the
// registry, the sidebar and the key table are complete from the start.

#include <string>

#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

shell::ScreenModule pending_screen_module(std::string screen_id, std::string title, std::string help_text);

}  // namespace korvel::tui::screens
