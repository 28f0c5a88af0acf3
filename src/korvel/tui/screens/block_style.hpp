#pragma once

#include <string_view>

namespace korvel::tui::screens {

// A titled block of a screen: a round border in the border colour, its title in bold muted text
// so that it reads as a heading rather than as part of the frame.
inline constexpr std::string_view k_block_style =
    "height: auto; border: round $border.default; border-title-color: $text.muted; "
    "border-title-style: bold; margin-top: 1; padding: 0 1";

}  // namespace korvel::tui::screens
