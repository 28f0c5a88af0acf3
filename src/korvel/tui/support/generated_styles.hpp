#pragma once

// The interface's two style sheets, generated from the shared design tokens at every start and
// written where the shell loads them from.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::tui::support {

namespace fs = std::filesystem;

inline constexpr std::string_view APP_TCSS_FILENAME = "app_generated.tcss";
inline constexpr std::string_view SCREENS_TCSS_FILENAME = "screens_generated.tcss";
inline constexpr std::string_view STYLES_DIR_NAME = "styles";

// The shell sheet: screens, the stock header and footer, the sidebar and screen host classes,
// text and status colour classes, placeholders.
std::string get_app_tcss();
// The screens sheet: panels, titles, selection, the button variants and the loading screen.
std::string get_screens_tcss();

struct GeneratedStyleSheets {
  fs::path app;
  fs::path screens;
};

// "styles" beside the program's file.
fs::path installation_styles_dir();
// "{temp}/korvel/tui/styles", the fallback.
fs::path fallback_styles_dir();

// Writes both sheets into `styles_dir` (created if needed), overwriting earlier files; when
// that fails with a file-system error, into fallback_styles_dir(). Returns the paths written,
// shell sheet first. Throws util::FileError when the fallback fails too.
GeneratedStyleSheets ensure_generated_tcss(const fs::path& styles_dir = installation_styles_dir());

}  // namespace korvel::tui::support
