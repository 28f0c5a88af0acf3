#pragma once

// `korvel tui`: the loading screen while the start steps run, then the main shell with its frame,
// global actions, configuration watch, database status and the shell's own jobs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "korvel/tui/jobs/background_job.hpp"
#include "korvel/tui/shell/chrome.hpp"
#include "korvel/tui/shell/init_dialogs.hpp"
#include "korvel/tui/shell/navigation.hpp"
#include "korvel/tui/shell/startup.hpp"
#include "korvel/tui/toolkit/app.hpp"
#include "korvel/tui/toolkit/event_loop.hpp"
#include "korvel/tui/toolkit/ui.hpp"

namespace korvel::tui::shell {

// (exists, modification time in nanoseconds, size); a missing file gives (false, 0, 0) and a file
// whose metadata cannot be read nothing.
using ConfigSignature = std::tuple<bool, std::int64_t, std::int64_t>;
std::optional<ConfigSignature> config_signature(const std::filesystem::path& config_path);

// The main shell. Everything runs on the loop's thread except the work it spawns.
class KorvelTuiApp : public ShellServices {
 public:
  // `app` (absent in tests) quits the loop and lends the terminal to the editor.
  KorvelTuiApp(Ui& ui, EventLoop& loop, App* app, std::filesystem::path project_root, InitResult init,
               support::StartupProfiler* profiler = nullptr);
  ~KorvelTuiApp() override;

  // Loads the style sheets, composes the frame, starts the configuration watch and the database status, and
  // shows the default screen.
  void mount();
  // Abandons running jobs and waits for every worker thread; call before the loop goes away.
  void shutdown();

  // Actions (bound to the global keys, the palette and the screens).
  void quit();
  void help();
  void command_palette();
  void sidebar_toggle();
  void go_settings() override;
  void back_or_close();
  void init_project();
  void run_validate_ssot();
  void go_logs(std::optional<std::string> job_id) override;
  bool navigate_to_screen(std::string_view screen_id, bool force_refresh = false);

  // The configuration watch's tick (every second).
  void check_config();
  // Applies a (re)loaded configuration: logs directory, runner, registry, sidebar, hints, screen.
  void apply_runtime_config(std::optional<storage::KorvelToolConfig> config);
  void refresh_db_status(std::optional<storage::KorvelToolConfig> config = std::nullopt);
  // The layout rule, on every terminal size change.
  void on_resize(int width, int height);

  // ShellServices.
  void post(std::function<void()> task) override;
  void spawn(std::function<void()> work) override;
  bool navigate(std::string_view screen_id) override { return navigate_to_screen(screen_id); }
  std::optional<std::string> take_pending_job_id() override;
  bool run_action(std::string_view action) override;
  void set_job_status(std::string_view status, std::string_view job_name = {}) override;
  void set_job_progress(double percent, std::string_view job_name = {}) override;
  void notify(std::string message, Severity severity = Severity::information) override;
  // Where notifications go besides the toast line (tests).
  void set_notification_hook(std::function<void(const std::string&, Severity)> hook) {
    m_notification_hook = std::move(hook);
  }

  // State, for tests.
  const std::string& current_screen_id() const { return m_current_screen_id; }
  LayoutMode layout_mode() const { return m_layout_mode; }
  const ScreenRegistry& registry() const { return m_registry; }
  const std::filesystem::path& logs_dir() const { return m_logs_dir; }
  TuiHeader& header() const { return *m_header; }
  TuiSidebar& sidebar() const { return *m_sidebar; }
  TuiFooter& footer() const { return *m_footer; }
  ScreenHost& host() const { return *m_host; }
  Toast& toast() const { return *m_toast; }
  bool shell_job_running() const { return m_shell_job && m_shell_job->running(); }
  // Blocks until no spawned work is left (tests).
  void wait_for_workers();

 private:
  void bind_keys();
  void compose();
  void apply_config_lists();
  void start_shell_job(std::string footer_name, std::string title, util::JsonObject meta,
                       jobs::JobFunction job, std::function<void()> on_end = {});
  void run_init_job(const InitDialogResult& choice);
  void command_chosen(const CommandItem& item);

  Ui& m_ui;
  EventLoop& m_loop;
  App* m_app;
  std::filesystem::path m_project_root;
  support::GeneratedStyleSheets m_css_paths;
  std::optional<storage::KorvelToolConfig> m_config;
  ScreenRegistry m_registry;
  ScreenCache m_cache;
  std::string m_project_name;
  std::string m_db_status;
  std::filesystem::path m_logs_dir;
  std::unique_ptr<jobs::JobRunner> m_runner;
  support::StartupProfiler* m_profiler;

  std::string m_current_screen_id;
  LayoutMode m_layout_mode = LayoutMode::wide;
  std::optional<std::string> m_pending_job_id;
  // A screen action asked for while its screen was still being built: (screen id, action).
  std::optional<std::pair<std::string, std::string>> m_pending_screen_action;
  std::unique_ptr<jobs::BackgroundJob> m_shell_job;
  std::string m_shell_job_name = "job";
  std::optional<ConfigSignature> m_config_signature;
  std::optional<std::string> m_watch_error;
  bool m_db_refresh_running = false;
  std::uint64_t m_navigation_generation = 0;
  std::optional<EventLoop::TimerId> m_watch_timer;
  std::optional<EventLoop::TimerId> m_toast_timer;
  bool m_mounted = false;
  std::function<void(const std::string&, Severity)> m_notification_hook;

  TuiHeader* m_header = nullptr;
  TuiSidebar* m_sidebar = nullptr;
  ScreenHost* m_host = nullptr;
  Toast* m_toast = nullptr;
  TuiFooter* m_footer = nullptr;

  // Spawned work still running.
  std::mutex m_workers_mutex;
  std::condition_variable m_workers_done;
  int m_workers = 0;
  // Expires with the shell: work posted back checks it first.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Both phases in the terminal on standard input and output; returns when the interface ends.
void run_tui(const std::filesystem::path& project_root);

// Erases the terminal's display and scrollback on standard error, then standard output, each
// only when it is a terminal.
void clear_terminal_scrollback();

}  // namespace korvel::tui::shell
