/*
 * Shows the project checklist and newest job. The constructor composes a loading state; on_mount
 * starts load_diagnostics, which runs build_project_diagnostics on a worker and stores the result.
 * compose then clears the children and rebuilds the whole tree from m_diagnostics. The Last Job
 * block always appears, after either the checklist or the not-initialized guidance. Its buttons
 * hand off to the shell's Logs and Settings screens.
 */
#include "korvel/tui/screens/project/project_screen.hpp"

#include "korvel/tui/screens/block_style.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

namespace {

constexpr std::string_view k_button_style = "width: auto; margin-top: 1";

// A bordered box with the shared block style; callers pad the title with spaces.
Container& block(Widget& parent, std::string title) {
  auto& box = parent.emplace<Container>(LayoutDirection::vertical, "Vertical");
  box.set_border_title(std::move(title));
  box.set_inline_style(k_block_style);
  return box;
}

Container& panel(Widget& parent) {
  auto& box = parent.emplace<Container>(LayoutDirection::vertical, "Vertical");
  box.add_class("panel");
  box.set_inline_style("height: auto; margin-top: 1");
  return box;
}

// Returns the label so a caller can add an inline style, as the configuration-error heading does.
Label& line(Widget& parent, std::string text, std::initializer_list<std::string_view> classes) {
  Label& label = parent.emplace<Label>(Text(std::move(text)));
  for (std::string_view name : classes) label.add_class(name);
  return label;
}

}  // namespace

ProjectScreen::ProjectScreen(shell::ScreenPaths paths, DatabaseCheck check_database)
    : BaseScreen("ProjectScreen"), m_paths(std::move(paths)), m_check_database(std::move(check_database)) {
  compose();
}

void ProjectScreen::on_mount() { load_diagnostics(); }

void ProjectScreen::load_diagnostics() {
  // The flag drops a request while one runs. The worker lambda captures copies of the paths and
  // the check rather than this, so it reads no screen member.
  if (m_loading) return;
  m_loading = true;
  const shell::ScreenPaths paths = m_paths;
  const DatabaseCheck check = m_check_database;
  run_in_background<ProjectDiagnostics>(
      [paths, check] { return build_project_diagnostics(paths.project_root, paths.logs_dir, check); },
      [this](ProjectDiagnostics diagnostics) {
        // m_loading is cleared first so a later request is accepted. The result is stored even
        // when the screen is not mounted, but it is composed only while mounted.
        m_loading = false;
        m_diagnostics = std::move(diagnostics);
        if (is_mounted()) compose();
      },
      [this](std::exception_ptr) { m_loading = false; });
}

void ProjectScreen::compose() {
  // Every compose rebuilds from scratch, so calling it again replaces the old labels and buttons
  // instead of adding to them.
  clear_children();
  emplace<Label>(Text("Project")).add_class("panel-title").add_class("screen-title");
  if (!m_diagnostics) {
    line(panel(*this), "Loading project diagnostics...", {"text-muted"});
    return;
  }
  const ProjectDiagnostics& diagnostics = *m_diagnostics;
  if (diagnostics.not_initialized) {
    Container& box = panel(*this);
    line(box, "⚠ Project not initialized", {"status-warn"});
    line(box, "This project has not been initialized yet.", {"text-muted"});
    line(box, "Run: korvel init", {"text-primary"});
    line(box, "Or run \"Initialize project\" from Command palette.", {"text-muted"});
  } else {
    compose_checklist(diagnostics);
  }
  compose_last_job(diagnostics);
}

void ProjectScreen::compose_checklist(const ProjectDiagnostics& diagnostics) {
  Container& box = block(*this, " Status Checklist ");
  for (const support::StatusItem& item : diagnostics.checklist) {
    line(box, std::string(status_prefix(item.state)) + " " + item.label,
         {status_class(item.state), "status-line"});
  }
  // config_error is set only when loading failed. In that case the checklist holds just the
  // .korvel and failure rows, followed by this error and the Settings button.
  if (!diagnostics.config_error) return;
  line(box, "⚠ Configuration error", {"status-warn", "help-line"}).set_inline_style("margin-top: 1");
  line(box, *diagnostics.config_error, {"status-error"});
  Button& settings =
      box.emplace<Button>("Go to Settings", ButtonVariant::secondary, [this] { shell().go_settings(); });
  settings.set_id("go-settings");
  settings.set_inline_style(k_button_style);
}

void ProjectScreen::compose_last_job(const ProjectDiagnostics& diagnostics) {
  Container& box = block(*this, " Last Job ");
  if (!diagnostics.last_job) {
    line(box, "No jobs yet", {"text-muted"});
    return;
  }
  const LastJobSummary& job = *diagnostics.last_job;
  const support::CheckState state = job_status_state(job.status, job.warnings_count);
  line(box, std::string(status_prefix(state)) + " " + job.title + " (" + job.status + ")",
       {status_class(state)});
  line(box,
       "Errors: " + std::to_string(job.errors_count) + " | Warnings: " + std::to_string(job.warnings_count),
       {"text-muted"});
  // The id is copied into the callback so the button still names this job after m_diagnostics is
  // replaced.
  const std::string job_id = job.job_id;
  Button& open =
      box.emplace<Button>("Open logs", ButtonVariant::secondary, [this, job_id] { shell().go_logs(job_id); });
  open.set_id("open-logs");
  open.set_inline_style(k_button_style);
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

ScreenModule create_project_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  // Paths are resolved once when the module is created; each build gets a screen with the default,
  // real database check.
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_PROJECT), "Project", std::string(screens::PROJECT_HELP_TEXT),
          [paths] { return std::make_unique<screens::ProjectScreen>(paths); }};
}

}  // namespace korvel::tui::shell
