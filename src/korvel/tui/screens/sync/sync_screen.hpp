#pragma once

// The Sync screen: reads the edited workbook back into the store, with optional table filters,
// and checks the result, as one job; shows the paths it works on, the output tail and a summary.

#include <filesystem>
#include <optional>
#include <string_view>

#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/sync/sync_job.hpp"
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view SYNC_HELP_TEXT =
    "Sync screen\n"
    "- Shows effective XLSX path and SSOT data dir\n"
    "- Supports optional include/exclude table filters\n"
    "- Enter runs sync (XLSX -> JSONL)\n"
    "- o opens logs screen\n"
    "- Shows output tail and summary with files/rows/errors/warnings";

struct SyncContext {
  ContextState state;
  std::filesystem::path xlsx_path;
  std::filesystem::path data_dir;
  bool xlsx_exists = false;
  bool ssot_has_data = false;
};

// The configured workbook and store paths; the defaults under ".korvel" when the project is not
// initialised or its configuration is invalid.
SyncContext build_sync_context(const std::filesystem::path& project_root);

class SyncScreen : public shell::BaseScreen {
 public:
  explicit SyncScreen(shell::ScreenPaths paths);

  // Actions, also bound to keys and buttons.
  void run_sync();
  void open_logs();
  void validate();

  const std::optional<SyncContext>& context() const { return m_context; }
  bool job_running() const { return m_job.running(); }

 protected:
  void on_mount() override;

 private:
  void load_context();
  void compose();
  void job_finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<SyncContext> m_context;
  bool m_loading = false;
  ScreenJob m_job;

  TextInput* m_xlsx_path = nullptr;
  TextInput* m_data_dir = nullptr;
  TextInput* m_include = nullptr;
  TextInput* m_exclude = nullptr;
  Label* m_xlsx_error = nullptr;
  Label* m_error = nullptr;
  Button* m_run = nullptr;
  Button* m_validate = nullptr;
  Button* m_open_logs = nullptr;
  OutputTail* m_tail = nullptr;
  Label* m_summary = nullptr;
};

}  // namespace korvel::tui::screens
