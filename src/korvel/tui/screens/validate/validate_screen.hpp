#pragma once

// The Validate screen: runs the checks of the store, or of the database against the store, as a
// job, and shows its output tail, progress, summary and every finding coloured by severity.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/validate/validate_job.hpp"
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view VALIDATE_HELP_TEXT =
    "Validate screen\n"
    "- Choose target: SSOT or DB\n"
    "- Enter runs validation job\n"
    "- Shows output tail, progress, summary, and diagnostics\n"
    "- o opens logs screen";

struct ValidateContext {
  ContextState state;
  std::filesystem::path ssot_data_dir;
  bool ssot_has_data = false;
  bool db_configured = false;
  std::vector<std::string> db_missing_fields;
};

// Reads the project's configuration; the default paths when it is not initialised or the
// configuration is invalid.
ValidateContext build_validate_context(const std::filesystem::path& project_root);

class ValidateScreen : public shell::BaseScreen {
 public:
  explicit ValidateScreen(shell::ScreenPaths paths);

  // Actions, also bound to keys and buttons.
  void run_validate();
  void open_logs();
  bool run_screen_action(std::string_view action) override;

  // What the screen shows, for tests.
  const std::optional<ValidateContext>& context() const { return m_context; }
  bool job_running() const { return m_job.running(); }
  std::string_view target() const;

 protected:
  void on_mount() override;

 private:
  void load_context();
  void compose();
  void ready();
  void target_changed();
  void refresh_note();
  void save_params();
  void show_error(const std::vector<std::string>& error_lines, const std::vector<std::string>& summary_lines);
  void job_updated(const jobs::JobState& state);
  void job_finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<ValidateContext> m_context;
  bool m_loading = false;
  // run_validate_ssot asked for before the context arrived: run once it is there.
  bool m_run_when_ready = false;
  ScreenJob m_job;

  RadioSet* m_target = nullptr;
  Label* m_note = nullptr;
  Label* m_error = nullptr;
  Button* m_run = nullptr;
  Button* m_open_logs = nullptr;
  OutputTail* m_tail = nullptr;
  JobProgressRow* m_progress = nullptr;
  Label* m_summary = nullptr;
  ScrollView* m_diagnostics_scroll = nullptr;
  Label* m_diagnostics = nullptr;
};

}  // namespace korvel::tui::screens
