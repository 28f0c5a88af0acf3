/*
 * Runs the interactive shell. KorvelTuiApp composes the header, sidebar, screen host, toast and
 * footer, binds the global keys to named actions, and serves as the ShellServices of every screen.
 * Navigation to an uncached screen runs the entry's prepare step on a worker and then builds the
 * screen on the interface thread. A generation counter discards results that arrive after the user
 * has moved on. A repeating timer compares the config file's signature each second and, on a
 * change, rebuilds the config, runner, registry, cache and chrome. Shell-level validate and init
 * jobs run as a single BackgroundJob reported in the footer. run_tui shows a loading screen while
 * initialize_app runs on a thread, then constructs and mounts the shell; shutdown stops the timer
 * and waits for all workers.
 */
#include "korvel/tui/shell/shell.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/shell/shell_jobs.hpp"
#include "korvel/tui/support/db_status.hpp"
#include "korvel/tui/support/external_editor.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/log.hpp"

namespace korvel::tui::shell {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto TOAST_DURATION = 4s;
// Errors often name a file to open by hand: long enough to read it.
constexpr auto ERROR_TOAST_DURATION = 10s;
constexpr auto CONFIG_WATCH_INTERVAL = 1s;

// The screen layer: tells the shell about every change of the terminal's size before laying out.
class ShellRoot : public Container {
 public:
  ShellRoot() : Container(LayoutDirection::vertical, "Screen") {
    base_style_mut().height = Dimension::fraction(1);
  }
  std::function<void(int, int)> on_size;

  // m_last starts at -1x-1, so the first layout always reports the size. The callback runs before
  // Container::layout, so a sidebar hidden by on_resize is already left out of this same pass.
  void layout(const Rect& rect, const Rect& clip) override {
    if (on_size && (rect.width != m_last.width || rect.height != m_last.height)) {
      m_last = {rect.width, rect.height};
      on_size(rect.width, rect.height);
    }
    Container::layout(rect, clip);
  }

 private:
  Size m_last{-1, -1};
};

std::string status_text(const jobs::JobState& state) { return std::string(jobs::to_string(state.status)); }

// Reads the whole file unchanged. An unopenable file yields nullopt, while parse errors from
// StyleSheet::parse are not caught here.
std::optional<StyleSheet> read_style_sheet(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return StyleSheet::parse(text.str(), path.filename().string());
}

// A missing or unreadable sheet is only logged, so the shell still starts. The chrome sheet is
// always added, after the two generated ones.
void load_style_sheets(Ui& ui, const support::GeneratedStyleSheets& paths) {
  for (const fs::path& path : {paths.app, paths.screens}) {
    if (auto sheet = read_style_sheet(path)) {
      ui.add_style_sheet(std::move(*sheet));
    } else {
      util::log_debug("Style sheet could not be read. operation=tui.load_style_sheet entity=" +
                      path.string() + " reason=OSError: unreadable");
    }
  }
  ui.add_style_sheet(StyleSheet::parse(chrome_style_sheet(), "shell chrome"));
}

}  // namespace

// There are three outcomes. A stat error other than not-found gives nullopt. A missing file gives
// {false, 0, 0}. An existing file gives its modification time in nanoseconds and its size. Because
// a missing file has its own signature, deleting the file and creating it again both count as
// changes.
std::optional<ConfigSignature> config_signature(const fs::path& config_path) {
  std::error_code ec;
  fs::file_status status = fs::status(config_path, ec);
  if (ec && status.type() != fs::file_type::not_found) return std::nullopt;
  if (!fs::exists(status)) return ConfigSignature{false, 0, 0};
  auto mtime = fs::last_write_time(config_path, ec);
  if (ec) return std::nullopt;
  auto size = fs::file_size(config_path, ec);
  if (ec) return std::nullopt;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  return ConfigSignature{true, static_cast<std::int64_t>(ns), static_cast<std::int64_t>(size)};
}

KorvelTuiApp::KorvelTuiApp(Ui& ui, EventLoop& loop, App* app, fs::path project_root, InitResult init,
                           support::StartupProfiler* profiler)
    : m_ui(ui),
      m_loop(loop),
      m_app(app),
      m_project_root(std::move(project_root)),
      m_css_paths(std::move(init.css_paths)),
      m_config(std::move(init.config)),
      m_registry(std::move(init.registry)),
      m_project_name(std::move(init.project_name)),
      m_db_status(std::move(init.db_status)),
      m_logs_dir(std::move(init.logs_dir)),
      m_runner(std::make_unique<jobs::JobRunner>(m_logs_dir)),
      m_profiler(profiler) {}

// run_tui has already called shutdown(); in this second call the timer branch is skipped because
// m_watch_timer was reset.
KorvelTuiApp::~KorvelTuiApp() { shutdown(); }

void KorvelTuiApp::bind_keys() {
  for (const GlobalBinding& binding : GLOBAL_BINDINGS) {
    std::string action(binding.action);
    // Escape also closes dialogs that do not close themselves.
    const GlobalScope scope =
        binding.action == "back_or_close" ? GlobalScope::always : GlobalScope::screen_only;
    m_ui.bind_global(
        std::string(binding.key), std::string(binding.label), [this, action] { run_action(action); }, scope);
  }
}

// m_current_screen_id must already be set by mount(), because the sidebar is created with it as
// its active entry. The host receives its services before any screen is shown in it.
void KorvelTuiApp::compose() {
  auto root = std::make_unique<ShellRoot>();
  root->on_size = [this](int width, int height) { on_resize(width, height); };
  auto& layout = root->emplace<Container>(LayoutDirection::vertical, "AppShellLayout");
  layout.set_id("app-shell-layout");
  m_header = &layout.emplace<TuiHeader>();
  m_header->update_status(m_project_name, m_db_status);
  auto& body = layout.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  body.set_id("shell-body");
  TuiSidebar::Entries entries;
  for (const ScreenEntry* entry : m_registry.visible_entries())
    entries.emplace_back(entry->screen_id, entry->title);
  m_sidebar = &body.emplace<TuiSidebar>(entries, m_current_screen_id,
                                        [this](const std::string& id) { navigate_to_screen(id); });
  m_host = &body.emplace<ScreenHost>();
  m_host->set_services(this);
  m_toast = &layout.emplace<Toast>();
  m_footer = &layout.emplace<TuiFooter>();
  m_footer->set_hints_text(build_footer_hints_text(m_registry.visible_ids()));
  m_ui.set_root(std::move(root));
}

// The order matters. Style sheets are loaded before any widget exists. The default id is set
// before compose() builds the sidebar. compose() must run before navigate_to_screen(), which uses
// m_sidebar and m_host. The first signature is taken as a baseline, so the first timer tick does
// not reload the config.
void KorvelTuiApp::mount() {
  load_style_sheets(m_ui, m_css_paths);
  m_current_screen_id = m_registry.default_screen_id();
  bind_keys();
  compose();
  m_mounted = true;
  if (m_profiler) {
    m_profiler->record_stage_from("first_screen_mount", m_profiler->started_at());
    m_profiler->flush();
  }
  m_config_signature = config_signature(storage::get_config_path(m_project_root));
  m_watch_timer = m_loop.add_timer(
      std::chrono::duration_cast<std::chrono::milliseconds>(CONFIG_WATCH_INTERVAL),
      [this] { check_config(); }, EventLoop::Repeat::every);
  refresh_db_status();
  navigate_to_screen(m_current_screen_id);
}

// The timer is cancelled first, so no check_config() can spawn new work. wait_for_workers() then
// blocks until every detached thread that captured `this` has ended.
void KorvelTuiApp::shutdown() {
  if (m_watch_timer) {
    m_loop.cancel(*m_watch_timer);
    m_watch_timer.reset();
  }
  if (m_shell_job) m_shell_job->abandon();
  wait_for_workers();
  jobs::wait_for_background_jobs();
}

// ---- work off the interface thread

void KorvelTuiApp::post(std::function<void()> task) { m_loop.post(std::move(task)); }

// The counter is raised before the thread starts, so wait_for_workers() cannot miss it. Exceptions
// are logged or swallowed so that the decrement below always runs.
void KorvelTuiApp::spawn(std::function<void()> work) {
  {
    std::lock_guard lock(m_workers_mutex);
    ++m_workers;
  }
  std::thread([this, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& error) {
      util::log_debug(std::string("Background work failed. operation=tui.spawn entity=shell reason=") +
                      error.what());
    } catch (...) {
    }
    std::lock_guard lock(m_workers_mutex);
    --m_workers;
    m_workers_done.notify_all();
  }).detach();
}

void KorvelTuiApp::wait_for_workers() {
  std::unique_lock lock(m_workers_mutex);
  m_workers_done.wait(lock, [this] { return m_workers == 0; });
}

// ---- navigation

bool KorvelTuiApp::navigate_to_screen(std::string_view screen_id, bool force_refresh) {
  // The sidebar and the current id change at once, even though the screen may arrive later. Every
  // navigation also requests a database status check, which is skipped if one is already running.
  const ScreenEntry* entry = m_registry.get_entry(screen_id);
  if (entry == nullptr) return false;
  m_current_screen_id = entry->screen_id;
  m_sidebar->set_active(m_current_screen_id);
  refresh_db_status();
  // A cached screen is shown synchronously, without a placeholder or a worker.
  if (!force_refresh && m_cache.find(screen_id) != nullptr) {
    return navigate_to(*m_host, m_registry, screen_id, &m_cache, false);
  }
  // The previous screen leaves the host through the cache before the placeholder takes its place.
  m_host->clear(&m_cache);
  m_host->show_placeholder("Loading " + entry->title + "...");
  const std::uint64_t generation = ++m_navigation_generation;
  std::string id = entry->screen_id;
  // The id and prepare are copied, so a registry rebuilt while the worker runs cannot leave them
  // dangling.
  std::function<void()> prepare = entry->prepare;
  std::weak_ptr<int> alive = m_alive;
  spawn([this, alive, generation, id, prepare, force_refresh] {
    if (prepare) prepare();
    post([this, alive, generation, id, force_refresh] {
      if (alive.expired()) return;
      // Stale results are dropped. For example, pressing y and then v quickly gives sync
      // generation 5 and validate generation 6; when sync's task arrives, 5 differs from 6 and it
      // does nothing.
      if (generation != m_navigation_generation || id != m_current_screen_id) return;
      navigate_to(*m_host, m_registry, id, &m_cache, force_refresh);
      // A screen action queued while the screen was loading, such as the validation from
      // run_validate_ssot, runs once after the screen is shown, and only on the screen it was
      // queued for.
      if (m_pending_screen_action && m_pending_screen_action->first == id) {
        const std::string action = std::exchange(m_pending_screen_action, std::nullopt)->second;
        if (BaseScreen* screen = m_host->screen()) screen->run_screen_action(action);
      }
      m_ui.request_redraw();
    });
  });
  return true;
}

void KorvelTuiApp::go_logs(std::optional<std::string> job_id) {
  // The id is stored before navigating, so the Logs screen can take it when it is shown.
  m_pending_job_id = std::move(job_id);
  navigate_to_screen(SCREEN_ID_LOGS);
}

std::optional<std::string> KorvelTuiApp::take_pending_job_id() {
  return std::exchange(m_pending_job_id, std::nullopt);
}

bool KorvelTuiApp::run_action(std::string_view action) {
  if (action == "quit") {
    quit();
  } else if (action == "help") {
    help();
  } else if (action == "command_palette") {
    command_palette();
  } else if (action == "sidebar_toggle") {
    sidebar_toggle();
  } else if (action == "go_settings") {
    go_settings();
  } else if (action == "back_or_close") {
    back_or_close();
  } else if (action == "init_project") {
    init_project();
  } else if (action == "run_validate_ssot") {
    run_validate_ssot();
  } else if (action == "go_logs") {
    go_logs(std::nullopt);
  } else if (action.starts_with("go_")) {
    // For example, "go_sync" gives "sync". Only ids listed in SCREEN_SHORTCUTS are accepted, and
    // true is returned even when that screen is hidden and navigation does nothing.
    std::string_view target = action.substr(3);
    for (const ScreenShortcut& shortcut : SCREEN_SHORTCUTS) {
      if (shortcut.screen_id == target) {
        navigate_to_screen(target);
        return true;
      }
    }
    return false;
  } else {
    return false;
  }
  return true;
}

// ---- chrome actions

void KorvelTuiApp::quit() {
  // With no App, quitting does nothing.
  if (m_app != nullptr) m_app->quit();
}

void KorvelTuiApp::help() {
  // After a config reload has hidden the current screen, the overlay shows "No help." for it.
  const ScreenEntry* entry = m_registry.get_entry(m_current_screen_id);
  m_ui.push_modal(std::make_unique<HelpOverlay>(build_global_help_text(m_registry.visible_ids()),
                                                entry != nullptr ? entry->help_text : "No help."));
}

void KorvelTuiApp::command_palette() {
  auto& palette = m_ui.push_modal(std::make_unique<CommandPalette>(
      build_command_items(m_registry), [this](const CommandItem& item) { command_chosen(item); }));
  m_ui.focus(&static_cast<CommandPalette&>(palette).list());
}

void KorvelTuiApp::command_chosen(const CommandItem& item) {
  if (item.kind == CommandItem::Kind::navigate) {
    navigate_to_screen(item.command_id);
  } else {
    run_action(item.command_id);
  }
}

// A three-step cycle. A hidden sidebar is shown and focused. A shown but unfocused sidebar gets
// focus. A focused sidebar is hidden and focus is dropped.
void KorvelTuiApp::sidebar_toggle() {
  if (!m_sidebar->is_visible()) {
    m_sidebar->set_visible(true);
    m_ui.focus(m_sidebar);
  } else if (!m_sidebar->has_focus()) {
    m_ui.focus(m_sidebar);
  } else {
    m_sidebar->set_visible(false);
    m_ui.focus(nullptr);
  }
}

void KorvelTuiApp::back_or_close() {
  // Only modals are closed; there is no screen history to go back through.
  if (m_ui.modal_count() > 0) m_ui.pop_modal();
}

// Acts only when the mode changes. Entering narrow hides the sidebar and drops its focus first, so
// focus never stays on a hidden widget. Returning to wide does not show the sidebar again.
void KorvelTuiApp::on_resize(int width, int height) {
  const LayoutMode mode = calculate_layout_mode(width, height);
  if (mode == m_layout_mode) return;
  m_layout_mode = mode;
  if (mode == LayoutMode::narrow && m_sidebar != nullptr) {
    if (m_sidebar->has_focus()) m_ui.focus(nullptr);
    m_sidebar->set_visible(false);
  }
}

// ---- footer and notifications

void KorvelTuiApp::set_job_status(std::string_view status, std::string_view job_name) {
  // An empty job name is passed as no name.
  m_footer->set_job_status(std::string(status),
                           job_name.empty() ? std::nullopt : std::optional<std::string>(job_name));
}

void KorvelTuiApp::set_job_progress(double percent, std::string_view job_name) {
  m_footer->set_job_progress(percent, job_name.empty() ? std::nullopt : std::optional<std::string>(job_name));
}

// The hook sees every message. A new toast replaces the one shown, and its timer replaces the old
// one. Errors stay for 10 seconds and everything else for 4.
void KorvelTuiApp::notify(std::string message, Severity severity) {
  if (m_notification_hook) m_notification_hook(message, severity);
  m_toast->show(std::move(message), severity);
  if (m_toast_timer) m_loop.cancel(*m_toast_timer);
  std::weak_ptr<int> alive = m_alive;
  const auto duration = severity == Severity::error ? ERROR_TOAST_DURATION : TOAST_DURATION;
  m_toast_timer =
      m_loop.add_timer(std::chrono::duration_cast<std::chrono::milliseconds>(duration), [this, alive] {
        // The timer belongs to the event loop, which may fire it after this shell is gone.
        if (alive.expired()) return;
        m_toast_timer.reset();
        m_toast->hide();
        m_ui.request_redraw();
      });
  m_ui.request_redraw();
}

// ---- configuration

void KorvelTuiApp::check_config() {
  // An unreadable signature skips this tick. The first readable signature only sets the baseline,
  // and an unchanged signature does nothing.
  std::optional<ConfigSignature> signature = config_signature(storage::get_config_path(m_project_root));
  if (!signature) return;
  if (!m_config_signature) {
    m_config_signature = signature;
    return;
  }
  if (*signature == *m_config_signature) return;
  // The new signature is recorded before loading, so a broken file is not reloaded each second but
  // only after it changes again.
  m_config_signature = signature;
  try {
    storage::KorvelToolConfig config = storage::load_config(m_project_root, false).config;
    apply_runtime_config(std::move(config));
    // "Config reloaded" is shown only on recovery from an earlier failure. Each failure is
    // reported once per distinct message.
    if (m_watch_error) notify("Config reloaded", Severity::information);
    m_watch_error.reset();
  } catch (const std::exception& error) {
    const std::string text = error.what();
    if (m_watch_error != text) {
      m_watch_error = text;
      notify("Config reload failed: " + text, Severity::error);
    }
  }
}

// Everything that depends on the config is rebuilt: logs dir, job runner, database status and
// registry. The cache is cleared because its screens were bound to the old paths, and the
// generation is bumped so that pending loads are discarded.
void KorvelTuiApp::apply_runtime_config(std::optional<storage::KorvelToolConfig> config) {
  m_config = std::move(config);
  m_logs_dir = logs_dir_for(m_project_root, m_config ? &*m_config : nullptr);
  m_runner = std::make_unique<jobs::JobRunner>(m_logs_dir);
  refresh_db_status(m_config);
  m_registry = build_registry(m_config ? m_config->tui.enabled_screens : std::nullopt,
                              m_config ? m_config->tui.disabled_screens : std::vector<std::string>{},
                              m_project_root, m_logs_dir);
  m_cache.clear();
  ++m_navigation_generation;
  // nullopt leaves the project name in the header unchanged.
  m_header->update_status(std::nullopt, m_db_status);
  // The current screen is kept if it is still visible; otherwise the default screen is used.
  std::string target = m_registry.get_entry(m_current_screen_id) != nullptr ? m_current_screen_id
                                                                            : m_registry.default_screen_id();
  TuiSidebar::Entries entries;
  for (const ScreenEntry* entry : m_registry.visible_entries())
    entries.emplace_back(entry->screen_id, entry->title);
  m_sidebar->set_entries(entries, target);
  m_footer->set_hints_text(build_footer_hints_text(m_registry.visible_ids()));
  // If even the target cannot be shown, for example when the "project" fallback is hidden, the
  // host is left empty.
  if (!navigate_to_screen(target, true)) {
    m_host->clear(&m_cache);
  }
  m_ui.request_redraw();
}

void KorvelTuiApp::go_settings() {
  fs::path config_path = storage::get_config_path(m_project_root);
  try {
    storage::ensure_default_config_file(m_project_root);
  } catch (const std::exception& error) {
    notify(std::string("Failed to prepare config file: ") + error.what() +
               ". Check project directory permissions and try again.",
           Severity::error);
    return;
  }
  // When there is an App, the editor runs through with_terminal_released().
  support::SystemEditorProcesses::TerminalHandover hand_over;
  if (m_app != nullptr) {
    hand_over = [app = m_app](const std::function<void()>& work) { app->with_terminal_released(work); };
  }
  support::SystemEditorProcesses processes(hand_over);
  std::optional<std::string> failure = support::open_config_in_external_editor(
      config_path, support::current_environment(), support::running_platform(), processes);
  if (failure) {
    notify("Failed to open config automatically: " + *failure + ". Open it manually: " + config_path.string(),
           Severity::error);
    return;
  }
  // The file is reloaded at once, without waiting for the watcher. If loading fails, the shell
  // continues with no config.
  std::optional<storage::KorvelToolConfig> config;
  std::optional<std::string> reload_error;
  try {
    config = storage::load_config(m_project_root, false).config;
  } catch (const std::exception& error) {
    reload_error = error.what();
  }
  apply_runtime_config(std::move(config));
  // The baseline is taken after the edit, so the watcher does not reload the same change again.
  m_config_signature = config_signature(config_path);
  if (reload_error) {
    notify("Config updated but could not be reloaded: " + *reload_error +
               ". Fix config and open Settings again.",
           Severity::error);
  } else {
    notify("Config reloaded", Severity::information);
  }
}

// ---- database status

void KorvelTuiApp::refresh_db_status(std::optional<storage::KorvelToolConfig> config) {
  // Only one check runs at a time; calls made meanwhile are dropped, not queued.
  if (m_db_refresh_running) return;
  m_db_refresh_running = true;
  std::weak_ptr<int> alive = m_alive;
  fs::path root = m_project_root;
  spawn([this, alive, root, config = std::move(config)] {
    std::string status;
    try {
      std::optional<storage::KorvelToolConfig> loaded = config;
      if (!loaded) loaded = storage::load_config(root, false).config;
      // A ConfigError shows HEADER_DB_NA, and any other exception shows HEADER_DB_FAIL.
      status = std::string(support::check_database_status(&*loaded));
    } catch (const storage::ConfigError&) {
      status = std::string(HEADER_DB_NA);
    } catch (const std::exception&) {
      status = std::string(HEADER_DB_FAIL);
    }
    post([this, alive, status] {
      if (alive.expired()) return;
      // The flag is cleared on the interface thread, and only while the shell is alive.
      m_db_refresh_running = false;
      if (status == m_db_status) return;
      m_db_status = status;
      m_header->update_status(std::nullopt, m_db_status);
      m_ui.request_redraw();
    });
  });
}

// ---- the shell's jobs

void KorvelTuiApp::start_shell_job(std::string footer_name, std::string title, util::JsonObject meta,
                                   jobs::JobFunction job, std::function<void()> on_end) {
  // The footer shows 0% at once, before the job reports anything. Every callback arrives through
  // post(), on the interface thread.
  m_shell_job_name = footer_name;
  m_footer->set_job_progress(0, footer_name);
  jobs::JobRunOptions options;
  options.meta = std::move(meta);
  jobs::BackgroundJob::Callbacks callbacks;
  callbacks.on_state_update = [this, footer_name](const jobs::JobState& state) {
    if (state.status == jobs::JobStatus::running) {
      m_footer->set_job_progress(state.progress.percent(), footer_name);
    } else {
      m_footer->set_job_status(status_text(state), footer_name);
    }
    m_ui.request_redraw();
  };
  callbacks.on_finished = [this, footer_name, on_end](const jobs::JobState& state,
                                                      std::exception_ptr log_error) {
    // A failure to write the log overrides the job's own status with "failure" and raises an error
    // toast. on_end runs in either case.
    m_footer->set_job_status(log_error ? std::string("failure") : status_text(state), footer_name);
    if (log_error) {
      try {
        std::rethrow_exception(log_error);
      } catch (const std::exception& error) {
        notify(std::string("Job log could not be written: ") + error.what(), Severity::error);
      }
    }
    if (on_end) on_end();
    m_ui.request_redraw();
  };
  m_shell_job =
      jobs::BackgroundJob::start([this](std::function<void()> task) { post(std::move(task)); }, *m_runner,
                                 std::move(title), std::move(job), std::move(options), std::move(callbacks));
}

// Prefers the Validate screen's own action and tries "run_validate_ssot" first, then
// "run_validate". A shell job is started only when the Validate screen is hidden.
void KorvelTuiApp::run_validate_ssot() {
  navigate_to_screen(SCREEN_ID_VALIDATE);
  // navigate_to_screen() changes the current id only for a visible screen, so this check fails
  // when Validate is hidden.
  if (m_current_screen_id == SCREEN_ID_VALIDATE && m_registry.get_entry(SCREEN_ID_VALIDATE) != nullptr) {
    if (BaseScreen* screen = m_host->screen()) {
      if (!screen->run_screen_action("run_validate_ssot")) screen->run_screen_action("run_validate");
    } else {
      // The screen is still being built: it runs the validation once it is shown.
      m_pending_screen_action.emplace(std::string(SCREEN_ID_VALIDATE), "run_validate_ssot");
    }
    return;
  }
  // Only one shell job runs at a time; a second request just shows "running" in the footer.
  if (shell_job_running()) {
    m_footer->set_job_status("running", "validate");
    return;
  }
  util::JsonObject meta;
  meta.set("screen", util::Json(m_current_screen_id));
  meta.set("action", util::Json("validate_ssot"));
  fs::path root = m_project_root;
  start_shell_job("validate", "validate:ssot", std::move(meta),
                  [root](jobs::JobEventSink& sink) { return run_validate_ssot_job(root, sink); });
}

void KorvelTuiApp::init_project() {
  // Create runs straight away, while repair and force first need the confirmation dialog. Cancel
  // or Escape yields nullopt and does nothing.
  m_ui.push_modal(std::make_unique<InitModeDialog>([this](std::optional<InitDialogResult> choice) {
    if (!choice) return;
    if (choice->mode == storage::InitMode::create) {
      run_init_job(*choice);
      return;
    }
    // A copy, because the confirmation callback runs after this lambda call has returned.
    InitDialogResult chosen = *choice;
    m_ui.push_modal(std::make_unique<InitConfirmDialog>(chosen.mode, [this, chosen](bool confirmed) {
      if (confirmed) run_init_job(chosen);
    }));
  }));
}

void KorvelTuiApp::run_init_job(const InitDialogResult& choice) {
  if (shell_job_running()) {
    m_footer->set_job_status("running", "init");
    return;
  }
  const std::string mode(storage::init_mode_name(choice.mode));
  util::JsonObject meta;
  meta.set("screen", util::Json(m_current_screen_id));
  meta.set("action", util::Json("init_project"));
  meta.set("mode", util::Json(mode));
  // An absent ini path is recorded as "" in the job metadata.
  meta.set("alembic_ini_path", util::Json(choice.alembic_ini_path.value_or("")));
  fs::path root = m_project_root;
  // Looked at before the job's log is started, since the log itself lives under `.korvel/`.
  const bool project_existed = util::path_exists(storage::get_korvel_dir(root));
  std::weak_ptr<int> alive = m_alive;
  start_shell_job(
      "init", "init:project", std::move(meta),
      [root, choice, project_existed](jobs::JobEventSink& sink) {
        return run_init_project_job(root, choice.mode, choice.alembic_ini_path, sink, project_existed);
      },
      [this, alive] {
        if (alive.expired()) return;
        // The current screen is rebuilt after the job so that it shows the project's new state.
        navigate_to_screen(m_current_screen_id, true);
      });
}

// ---- start

void clear_terminal_scrollback() {
  static constexpr std::string_view sequence = "\x1b[3J\x1b[2J\x1b[H\x1b]1337;ClearScrollback\x07";
  // stderr is cleared first and then stdout, and only streams that are terminals.
  for (int fd : {2, 1}) {
    if (::isatty(fd) == 0) continue;
    // A failed write on one stream still lets the other be cleared.
    ssize_t written = ::write(fd, sequence.data(), sequence.size());
    (void)written;
  }
}

namespace {

// Reports the start steps to the loading screen on the interface thread.
class LoadingScreenSink : public InitializationSink {
 public:
  // The methods may be called from the initialisation thread. The arguments are copied into posted
  // tasks because the string_views need not outlive the call.
  LoadingScreenSink(EventLoop& loop, Ui& ui, LoadingScreen& screen)
      : m_loop(loop), m_ui(ui), m_screen(screen) {}
  void operation_started(std::string_view operation_name) override {
    std::string name(operation_name);
    m_loop.post([this, name] {
      m_screen.update_status(name);
      m_ui.request_redraw();
    });
  }
  void operation_completed(std::string_view) override {}
  void error(std::string_view message, std::optional<std::string> detail) override {
    std::string text(message);
    m_loop.post([this, text, detail] {
      m_screen.set_error(text, detail);
      m_ui.request_redraw();
    });
  }
  void initialization_complete() override {}

 private:
  EventLoop& m_loop;
  Ui& m_ui;
  LoadingScreen& m_screen;
};

}  // namespace

// The loading screen is shown while initialize_app runs on a worker thread. Its result is posted
// back, and the shell is built once the loading screen has been visible for
// MIN_LOADING_SCREEN_SECONDS.
void run_tui(const fs::path& project_root) {
  std::unique_ptr<support::StartupProfiler> profiler = support::StartupProfiler::from_env(project_root);
  const auto started = std::chrono::steady_clock::now();
  clear_terminal_scrollback();

  Ui ui;
  App app(ui);
  EventLoop& loop = app.loop();
  // The bootstrap phase has the global keys but only quitting does anything; the main shell's
  // own bindings come after this one.
  std::unique_ptr<KorvelTuiApp> shell;
  // Only quit is bound in this phase, with default scope.
  for (const GlobalBinding& binding : GLOBAL_BINDINGS) {
    if (binding.action != "quit") continue;
    ui.bind_global(std::string(binding.key), std::string(binding.label), [&] { app.quit(); });
  }

  auto loading = std::make_unique<LoadingScreen>();
  LoadingScreen& loading_screen = *loading;
  ui.set_root(std::move(loading));
  LoadingScreenSink sink(loop, ui, loading_screen);

  std::optional<InitResult> result;
  std::thread init_worker;
  const auto mounted_at = std::chrono::steady_clock::now();
  auto hand_over = [&] {
    if (profiler) {
      profiler->record_stage_from("bootstrap_phase", started);
      profiler->set_logs_dir(result->logs_dir);
    }
    shell = std::make_unique<KorvelTuiApp>(ui, loop, &app, project_root, std::move(*result), profiler.get());
    shell->mount();
  };
  // The lambda captures locals by reference, which stay valid because join() runs before run_tui
  // returns.
  init_worker = std::thread([&] {
    try {
      InitResult value = initialize_app(project_root, sink, std::nullopt, profiler.get());
      loop.post([&, value = std::move(value)]() mutable {
        result = std::move(value);
        auto shown = std::chrono::steady_clock::now() - mounted_at;
        // The remaining wait is the minimum display time minus the time shown so far; for example,
        // if the screen has been shown for 0.3 s, left is the minimum less 0.3 s. A result that
        // arrives late is handed over at once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double>(MIN_LOADING_SCREEN_SECONDS) - shown);
        if (left.count() > 0) {
          loop.add_timer(left, hand_over);
        } else {
          hand_over();
        }
      });
    } catch (...) {
      // The loading screen stays with an error, no shell is built, and only the quit key remains.
      loop.post([&] {
        loading_screen.set_error("Initialization failed", "An unexpected error occurred during startup.");
        ui.request_redraw();
      });
    }
  });

  app.run();
  // If the user quits while initialisation is still running, this waits for it to finish.
  init_worker.join();
  // No shell means the user quit before the hand-over or initialisation failed.
  if (shell) {
    shell->shutdown();
    if (profiler) {
      profiler->record_stage_from("main_app_lifetime", started);
      profiler->flush();
    }
  } else if (profiler) {
    profiler->record_error("bootstrap app did not return initialization result");
    profiler->flush();
  }
}

}  // namespace korvel::tui::shell
