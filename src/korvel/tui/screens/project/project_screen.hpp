#pragma once

// The Project screen, the home screen: the project's health checklist and the newest job, with
// buttons to open that job in the Logs screen or the settings.

#include <optional>
#include <string_view>

#include "korvel/tui/screens/project/project_diagnostics.hpp"
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view PROJECT_HELP_TEXT =
    "Project screen\n"
    "- Shows quick project health checks\n"
    "- Shows the latest job result\n"
    "- Use Open logs for detailed output\n"
    "- Use Go to Settings when config has errors";

class ProjectScreen : public shell::BaseScreen {
 public:
  // `check_database` replaces the login attempt (tests).
  explicit ProjectScreen(shell::ScreenPaths paths, DatabaseCheck check_database = {});

  // Builds the diagnostics again on a worker thread; a request while one runs is dropped.
  void load_diagnostics();
  const std::optional<ProjectDiagnostics>& diagnostics() const { return m_diagnostics; }

 protected:
  void on_mount() override;

 private:
  void compose();
  void compose_checklist(const ProjectDiagnostics& diagnostics);
  void compose_last_job(const ProjectDiagnostics& diagnostics);

  shell::ScreenPaths m_paths;
  DatabaseCheck m_check_database;
  std::optional<ProjectDiagnostics> m_diagnostics;
  bool m_loading = false;
};

}  // namespace korvel::tui::screens
