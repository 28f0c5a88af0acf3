/*
 * Covers the loading phase. A state machine records the progress events that initialize_app
 * reports, and a loading screen draws either a spinner with a status line or an error panel.
 * initialize_app runs three steps in order: style sheets, then configuration, then the screen
 * registry. It reports the start and completion of each step to the sink and records each step's
 * duration in an optional profiler. A configuration error is reported but does not stop startup,
 * while style-sheet and registry failures are reported and then rethrown.
 */
#include "korvel/tui/shell/startup.hpp"

#include <chrono>
#include <exception>

#include "korvel/storage/layout.hpp"
#include "korvel/tui/shell/chrome.hpp"

namespace korvel::tui::shell {

namespace fs = std::filesystem;

// Every event method returns early once settled() holds, so nothing sent after that point changes
// the state.
void LoadingStateMachine::operation_started(std::string_view operation_name) {
  if (settled()) return;
  m_stage = Stage::in_progress;
  m_state.current_operation = std::string(operation_name);
}

// This appends the name without clearing current_operation, and completing the same name twice
// records it twice.
void LoadingStateMachine::operation_completed(std::string_view operation_name) {
  if (settled()) return;
  m_state.completed_operations.emplace_back(operation_name);
}

// This only records the error and does not stop the caller; initialize_app keeps going after a
// configuration error.
void LoadingStateMachine::error(std::string_view message, std::optional<std::string> detail) {
  if (settled()) return;
  m_stage = Stage::error;
  m_state.error_message = std::string(message);
  m_state.error_detail = std::move(detail);
}

void LoadingStateMachine::initialization_complete() {
  if (settled()) return;
  m_stage = Stage::complete;
  m_state.is_complete = true;
}

LoadingScreen::LoadingScreen(std::string initial_status)
    : Container(LayoutDirection::vertical, "LoadingScreen"), m_status(std::move(initial_status)) {
  set_id("loading-screen");
  // The framework's own look until the main shell loads the sheets: centred on the terminal.
  BoxStyle& style = base_style_mut();
  style.height = Dimension::fraction(1);
  style.align_x = Align::center;
  style.align_y = Align::center;
  compose();
}

void LoadingScreen::update_status(std::string message) {
  m_status = std::move(message);
  compose();
}

void LoadingScreen::set_error(std::string message, std::optional<std::string> detail) {
  m_error = std::move(message);
  m_detail = std::move(detail);
  compose();
}

// Each call drops and rebuilds every child, so update_status and set_error redraw the whole
// screen. Once m_error is set, the error panel is drawn instead of the spinner.
void LoadingScreen::compose() {
  // The same look the screens sheet gives the loading screen, which is not loaded yet.
  clear_children();
  if (!m_error) {
    auto& content = emplace<Container>(LayoutDirection::vertical, "Vertical");
    content.set_id("loading-content").set_inline_style("width: 40; height: auto");
    content.emplace<LoadingIndicator>().set_inline_style(
        "width: 1fr; content-align: center top; color: $text-accent");
    content.emplace<Label>(Text(m_status))
        .set_id("loading-status")
        .set_inline_style("margin-top: 1; text-align: center; color: $text-primary");
  } else {
    auto& content = emplace<Container>(LayoutDirection::vertical, "Vertical");
    content.set_id("error-content")
        .set_inline_style("width: 60; height: auto; padding: 1 2; border: solid $border-default");
    content.emplace<Label>(Text(*m_error))
        .set_id("error-message")
        .set_inline_style("color: $status-error-bg; text-style: bold");
    // An absent or empty detail adds no label.
    if (m_detail && !m_detail->empty()) {
      content.emplace<Label>(Text(*m_detail))
          .set_id("error-detail")
          .set_inline_style("margin-top: 1; color: $text-muted");
    }
    content.emplace<Label>(Text(std::string(RECOVERY_HINT)))
        .set_id("error-recovery")
        .set_inline_style("margin-top: 1; color: $text-muted");
  }
  refresh();
}

fs::path logs_dir_for(const fs::path& project_root, const storage::KorvelToolConfig* config) {
  // Without a config, the logs directory is derived from the default ".korvel/output".
  return storage::get_logs_dir(project_root, config ? config->output_dir() : fs::path(".korvel/output"));
}

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

InitResult initialize_app(const fs::path& project_root, InitializationSink& sink,
                          const std::optional<support::GeneratedStyleSheets>& css_paths,
                          support::StartupProfiler* startup_metrics) {
  // When no profiler is given, recording does nothing.
  auto record = [&](std::string_view stage, std::chrono::steady_clock::time_point since) {
    if (startup_metrics) startup_metrics->record_duration(stage, elapsed_ms(since));
  };

  auto started = std::chrono::steady_clock::now();
  sink.operation_started(OP_CSS);
  support::GeneratedStyleSheets sheets;
  // Style sheets passed in by the caller skip generation entirely.
  if (css_paths) {
    sheets = *css_paths;
  } else {
    try {
      sheets = support::ensure_generated_tcss();
    } catch (const std::exception& error) {
      sink.error("CSS generation failed", error.what());
      // The sink sees the error first, then the exception leaves initialize_app.
      throw;
    }
  }
  sink.operation_completed(OP_CSS);
  record("css_generation", started);

  started = std::chrono::steady_clock::now();
  sink.operation_started(OP_CONFIG);
  std::optional<storage::KorvelToolConfig> config;
  try {
    config = storage::load_config(project_root, false).config;
  } catch (const storage::ConfigError& error) {
    sink.error("Configuration loading failed", error.message());
  }
  fs::path logs_dir = logs_dir_for(project_root, config ? &*config : nullptr);
  sink.operation_completed(OP_CONFIG);
  record("config_loading", started);

  started = std::chrono::steady_clock::now();
  sink.operation_started(OP_REGISTRY);
  std::optional<ScreenRegistry> registry;
  try {
    // Without a config, the registry gets no enabled list and an empty disabled list.
    registry = build_registry(config ? config->tui.enabled_screens : std::nullopt,
                              config ? config->tui.disabled_screens : std::vector<std::string>{},
                              project_root, logs_dir);
  } catch (const std::exception& error) {
    sink.error("Registry building failed", error.what());
    throw;
  }
  sink.operation_completed(OP_REGISTRY);
  record("registry_build", started);

  // This is sent even after a configuration error.
  sink.initialization_complete();
  // A path with a trailing separator has no filename. For example, "/work/proj/" gives parent_path
  // "/work/proj", so the project name is "proj".
  fs::path name_source = project_root.has_filename() ? project_root : project_root.parent_path();
  // The database status starts as HEADER_DB_NA.
  return InitResult{sheets,
                    std::move(config),
                    std::move(logs_dir),
                    std::move(*registry),
                    name_source.filename().string(),
                    std::string(HEADER_DB_NA)};
}

}  // namespace korvel::tui::shell
