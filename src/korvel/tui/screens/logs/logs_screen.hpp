#pragma once

// The Logs screen: the job logs of the logs directory in a filterable table, newest first, and
// the selected job's output in a viewer (tail or full, chosen message types hidden), with copy,
// delete one and clear all.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/tui/screens/logs/clipboard.hpp"
#include "korvel/tui/screens/logs/log_jobs.hpp"
#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view LOGS_HELP_TEXT =
    "Logs screen\n"
    "- Search by action/summary/output\n"
    "- Filters: action + status\n"
    "- Output follows current selected job\n"
    "- t toggle tail/full, y copy, d delete selected\n"
    "- x clear filters, Clear logs opens confirmation modal";

class LogsScreen : public shell::BaseScreen {
 public:
  // `copy` replaces the clipboard programs (tests).
  using CopyFunction = std::function<std::optional<std::string>(std::string_view text)>;
  explicit LogsScreen(shell::ScreenPaths paths, CopyFunction copy = {});

  // Actions, also bound to keys and buttons.
  void cursor_up();
  void cursor_down();
  void clear_filters();
  void delete_selected();
  void copy_output();
  void toggle_tail();
  void clear_all();
  // Reads the logs again (on a worker thread); a request while one runs is dropped.
  void refresh_jobs();

  // What the screen shows, for tests.
  const std::vector<LogJob>& jobs() const { return m_jobs; }
  const std::vector<std::size_t>& shown() const { return m_shown; }
  // The selected job, if any.
  const LogJob* selected_job() const;
  bool tail_mode() const { return m_tail; }
  const std::string& status_text() const { return m_status_text; }

 protected:
  void on_mount() override;

 private:
  void compose();
  void apply_saved_params();
  void save_params();
  void filters_changed();
  void apply_filters();
  void render_table();
  void render_viewer();
  void select(int position);
  void set_status(std::string text);
  void update_guards();
  void open_confirmation(std::string title, std::string question, std::string confirm_label,
                         std::string id_prefix, int width, std::function<void()> on_confirm,
                         std::string cancelled_text);

  shell::ScreenPaths m_paths;
  CopyFunction m_copy;
  std::vector<LogJob> m_jobs;
  std::vector<std::size_t> m_shown;  // indices into m_jobs, in table order
  int m_selected = -1;               // position in m_shown
  bool m_tail = true;
  bool m_loading = false;
  std::uint64_t m_generation = 0;
  std::string m_status_text;

  TextInput* m_search = nullptr;
  Select* m_action_filter = nullptr;
  Select* m_status_filter = nullptr;
  Button* m_clear_logs = nullptr;
  DataTable* m_table = nullptr;
  TextInput* m_exclude = nullptr;
  Button* m_delete = nullptr;
  ScrollView* m_viewer_scroll = nullptr;
  Label* m_viewer = nullptr;
  Label* m_status_line = nullptr;
};

}  // namespace korvel::tui::screens
