#pragma once

// The XLSX screen: writes the workbook (template, or template filled from the store) as a job,
// to the flavour, path and mode the user chose.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/xlsx/xlsx_job.hpp"
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view XLSX_HELP_TEXT =
    "XLSX screen\n"
    "- Configure target, output path, and mode\n"
    "- Enter runs Generate\n"
    "- o opens output directory\n"
    "- Shows output tail and summary";

struct XlsxContext {
  ContextState state;
  std::string target = "google";
  std::string output_path;
  bool ssot_has_data = false;
};

// The configured flavour (when valid) and workbook path; the defaults when the project is not
// initialised or its configuration is invalid.
XlsxContext build_xlsx_context(const std::filesystem::path& project_root);

class XlsxScreen : public shell::BaseScreen {
 public:
  explicit XlsxScreen(shell::ScreenPaths paths);

  // Actions, also bound to keys and buttons.
  void run_generate();
  void open_output_dir();

  const std::optional<XlsxContext>& context() const { return m_context; }
  bool job_running() const { return m_job.running(); }
  // The chosen values as the job takes them.
  std::string target() const;
  std::string mode() const;
  std::filesystem::path output_path() const;

 protected:
  void on_mount() override;

 private:
  void load_context();
  void compose();
  void save_params();
  void refresh_warning();
  void refresh_open_dir();
  void job_finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<XlsxContext> m_context;
  bool m_loading = false;
  ScreenJob m_job;
  std::optional<std::filesystem::path> m_last_output_path;

  Select* m_target = nullptr;
  TextInput* m_output = nullptr;
  Select* m_mode = nullptr;
  Label* m_warning = nullptr;
  Label* m_error = nullptr;
  Button* m_generate = nullptr;
  Button* m_open_dir = nullptr;
  OutputTail* m_tail = nullptr;
  Label* m_summary = nullptr;
};

}  // namespace korvel::tui::screens
