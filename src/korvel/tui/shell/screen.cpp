/*
 * Gives every screen its common frame: full width, automatic height and padding, a shell that
 * falls back to a detached one, and mount bookkeeping. It also resolves the default project and
 * logs paths for screen modules.
 */
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::shell {

namespace {

// One process-wide detached shell, made on first use and shared by every screen that has no
// attached shell.
DetachedShellServices& detached_services() {
  static DetachedShellServices services;
  return services;
}

}  // namespace

BaseScreen::BaseScreen(std::string type) : Container(LayoutDirection::vertical, std::move(type)) {
  BoxStyle& style = base_style_mut();
  style.width = Dimension::fraction(1);
  style.height = Dimension::automatic();
  style.padding = {1, 2, 1, 2};
}

BaseScreen::~BaseScreen() = default;

ShellServices& BaseScreen::shell() const { return m_shell ? *m_shell : detached_services(); }

void BaseScreen::mount() {
  m_mounted = true;
  on_mount();
}

void BaseScreen::unmount() {
  // Without a prior mount, unmount does nothing, so on_unmount runs at most once per mount.
  if (!m_mounted) return;
  m_mounted = false;
  on_unmount();
}

ScreenPaths resolve_screen_paths(const std::optional<std::filesystem::path>& project_root,
                                 const std::optional<std::filesystem::path>& logs_dir) {
  ScreenPaths paths;
  paths.project_root = project_root ? *project_root : std::filesystem::current_path();
  // For example, no arguments with a working directory of /w give project_root /w and logs_dir
  // /w/.korvel/output/logs.
  paths.logs_dir = logs_dir ? *logs_dir : paths.project_root / ".korvel" / "output" / "logs";
  return paths;
}

}  // namespace korvel::tui::shell
