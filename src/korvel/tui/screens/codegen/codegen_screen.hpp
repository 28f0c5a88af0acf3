#pragma once

// The Codegen screen: the output directory and the overwrite choice, the run of the model
// generation as a job, and its summary.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tui/screens/codegen/codegen_job.hpp"
#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/output_block.hpp"
#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view CODEGEN_HELP_TEXT =
    "Codegen screen\n"
    "- Configure output directory and overwrite mode\n"
    "- Enter runs SQLAlchemy model generation\n"
    "- Open logs shows job details, Open folder opens output directory\n"
    "- When overwrite is off, existing files are skipped";

inline constexpr std::size_t SUMMARY_FILE_LIMIT = 10;
inline constexpr std::size_t SUMMARY_SKIPPED_LIMIT = 6;
inline constexpr std::size_t SUMMARY_WARNING_LIMIT = 5;

// The summary lines of a finished job and their status class; `output_dir` stands in when the
// result has no "output_dir".
struct CodegenSummary {
  std::vector<std::string> lines;
  std::string_view status_class;
};
CodegenSummary codegen_summary(const jobs::JobResult& result, const std::string& output_dir);

class CodegenScreen : public shell::BaseScreen {
 public:
  explicit CodegenScreen(shell::ScreenPaths paths);

  void run_generate();
  void open_output_dir();
  void open_logs();

 protected:
  void on_mount() override;

 private:
  void load_context();
  void compose();
  // The primary button when it is enabled, else the screen itself.
  void take_focus();
  void refresh_guards();
  void save_params();
  // The typed directory, relative paths under the project root.
  fs::path typed_output_dir() const;
  void show_summary(const std::vector<std::string>& lines, std::string_view status_class);
  void show_error(const std::vector<std::string>& lines);
  void finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<CodegenContext> m_context;
  bool m_loading = false;
  ScreenJob m_job;
  std::optional<fs::path> m_last_output_dir;

  TextInput* m_output = nullptr;
  Checkbox* m_overwrite = nullptr;
  Label* m_warning = nullptr;
  Label* m_error = nullptr;
  Button* m_generate = nullptr;
  ScrollView* m_summary_scroll = nullptr;
  Label* m_summary = nullptr;
  OutputBlock* m_output_block = nullptr;
  Button* m_open_folder = nullptr;
};

}  // namespace korvel::tui::screens
