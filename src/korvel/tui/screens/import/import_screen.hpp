#pragma once

// The Import screen: the configured connection (shown, never edited, never the password), the
// schemas, reference and excluded tables and the overwrite confirmation, the import as a job
// with its output tail and progress row, and the counts of what it imported.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/import/import_job.hpp"
#include "korvel/tui/screens/output_block.hpp"
#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view IMPORT_HELP_TEXT =
    "Import screen\n"
    "- Reads DB connection from [database] config (read-only)\n"
    "- Configure schemas/ref_tables/exclude_tables and overwrite flag\n"
    "- Enter runs import, o opens logs\n"
    "- Keeps last used form parameters in .korvel/state.json";

inline constexpr std::size_t IMPORT_TAIL_LINES = 120;

// The connection line: icon, then host, port, database and user ("-" when empty), two blanks
// apart; and its status class.
struct ImportDbSummary {
  std::string text;
  std::string_view status_class;
};
ImportDbSummary import_db_summary(const ImportContext& context);

// The summary of a finished import: "✓ Success" or "✗ Error", then the counts and the store.
std::vector<std::string> import_summary_lines(const jobs::JobResult& result, const std::string& fallback_dir);

class ImportScreen : public shell::BaseScreen {
 public:
  explicit ImportScreen(shell::ScreenPaths paths);

  void run_import();
  void open_logs();
  void validate();

 protected:
  void on_mount() override;

 private:
  void load_context(bool after_job);
  void compose();
  // The primary button when it is enabled, else the screen itself.
  void take_focus();
  void refresh_guards();
  void save_params();
  std::vector<std::string> schemas() const;
  void finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<ImportContext> m_context;
  bool m_loading = false;
  bool m_job_ran = false;
  ScreenJob m_job;

  Label* m_db_summary = nullptr;
  TextInput* m_schemas = nullptr;
  TextInput* m_ref_tables = nullptr;
  TextInput* m_exclude_tables = nullptr;
  Label* m_warning = nullptr;
  Label* m_error = nullptr;
  Checkbox* m_confirm = nullptr;
  Button* m_run = nullptr;
  OutputTail* m_tail = nullptr;
  JobProgressRow* m_progress = nullptr;
  Label* m_summary = nullptr;
  OutputBlock* m_output_block = nullptr;
};

}  // namespace korvel::tui::screens
