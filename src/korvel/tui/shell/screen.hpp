#pragma once

// What a screen is to the shell: a widget tree derived from BaseScreen, built by its screen
// module, shown in the shell's screen host and reaching the shell only through ShellServices.
//
// A screen folder (src/korvel/tui/screens/<screen_id>/) defines its module factory, declared in
// korvel/tui/shell/screen_modules.hpp:
//
//   ScreenModule create_logs_screen_module(const OptionalPath& project_root,
//                                          const OptionalPath& logs_dir) {
//     ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
//     return {std::string(SCREEN_ID_LOGS), "Logs", "Logs screen",
//             [paths] { return std::make_unique<LogsScreen>(paths); }};
//   }
//
// The shell's registry calls the factory, and the module's build() whenever the screen is not
// cached. A screen runs its slow work (reading files, probing the database) through
// run_in_background(), whose result comes back on the interface thread only while the screen
// still exists. Screens render off-terminal in tests: without a shell attached the background
// work runs at once and the shell's actions do nothing.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/tui/toolkit/widget.hpp"

namespace korvel::tui::shell {

// The screen ids, also the keys under which screens keep their state.
inline constexpr std::string_view SCREEN_ID_PROJECT = "project";
inline constexpr std::string_view SCREEN_ID_SYNC = "sync";
inline constexpr std::string_view SCREEN_ID_VALIDATE = "validate";
inline constexpr std::string_view SCREEN_ID_CODEGEN = "codegen";
inline constexpr std::string_view SCREEN_ID_XLSX = "xlsx";
inline constexpr std::string_view SCREEN_ID_LOGS = "logs";
inline constexpr std::string_view SCREEN_ID_IMPORT = "import";
inline constexpr std::string_view SCREEN_ID_MIGRATIONS = "migrations";

// How a notification is shown (toast colour).
enum class Severity : std::uint8_t { information, warning, error };

// The shell as a screen sees it. Every member is called on the interface thread except post()
// and spawn(), which are safe from any thread.
class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Runs `task` on the interface thread (soon, in posting order).
  virtual void post(std::function<void()> task) = 0;
  // Runs `work` on a worker thread; the shell waits for it before the process ends.
  virtual void spawn(std::function<void()> work) = 0;

  // Navigation. navigate() returns whether the screen is visible (and so shown or on its way).
  virtual bool navigate(std::string_view screen_id) = 0;
  // Opens the Logs screen, selecting `job_id` when given.
  virtual void go_logs(std::optional<std::string> job_id) = 0;
  // The job id go_logs() stored for the Logs screen, which takes it (and clears it) on refresh.
  virtual std::optional<std::string> take_pending_job_id() = 0;
  // Opens the configuration file in the external editor.
  virtual void go_settings() = 0;
  // Invokes a shell action by name ("init_project", "help"); false when there is none.
  virtual bool run_action(std::string_view action) = 0;

  // The footer's job status: the last job that reported, whichever screen started it.
  virtual void set_job_status(std::string_view status, std::string_view job_name = {}) = 0;
  virtual void set_job_progress(double percent, std::string_view job_name = {}) = 0;
  // A short-lived notification line.
  virtual void notify(std::string message, Severity severity = Severity::information) = 0;
};

// Runs everything at once on the calling thread and ignores navigation: what a screen gets
// without a shell (tests rendering a screen into a buffer).
class DetachedShellServices : public ShellServices {
 public:
  void post(std::function<void()> task) override { task(); }
  void spawn(std::function<void()> work) override { work(); }
  bool navigate(std::string_view) override { return false; }
  void go_logs(std::optional<std::string>) override {}
  std::optional<std::string> take_pending_job_id() override { return std::nullopt; }
  void go_settings() override {}
  bool run_action(std::string_view) override { return false; }
  void set_job_status(std::string_view, std::string_view) override {}
  void set_job_progress(double, std::string_view) override {}
  void notify(std::string, Severity) override {}
};

// The vertical container every screen derives from. `type` is the name the style sheets select
// the screen by ("ProjectScreen").
class BaseScreen : public Container {
 public:
  explicit BaseScreen(std::string type);
  ~BaseScreen() override;

  // The shell the screen is shown in (a DetachedShellServices until attach_shell()).
  ShellServices& shell() const;
  void attach_shell(ShellServices* services) { m_shell = services; }

  // Mounted: in the screen host now. The host calls these each time it shows or removes the
  // screen; a cached screen is mounted again when it is shown again.
  bool is_mounted() const { return m_mounted; }
  void mount();
  void unmount();

  // A named action the shell asks the screen to run ("run_validate_ssot"); false when the
  // screen has none of that name.
  virtual bool run_screen_action(std::string_view action) {
    (void)action;
    return false;
  }

  // Runs `work` through the shell's spawn(), then `done` with its result on the interface thread,
  // unless the screen was destroyed meanwhile. An exception from `work` is handed to `failed`
  // (rethrown on the interface thread when there is no `failed`).
  template <typename T>
  void run_in_background(std::function<T()> work, std::function<void(T)> done,
                         std::function<void(std::exception_ptr)> failed = {});

 protected:
  // Each time the screen is shown (after it entered the host) and removed.
  virtual void on_mount() {}
  virtual void on_unmount() {}

 private:
  ShellServices* m_shell = nullptr;
  bool m_mounted = false;
  // Expires with the screen: results of background work check it before touching widgets.
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

// Where a screen module works. Absent arguments mean the current directory and
// ".korvel/output/logs" under the project root.
struct ScreenPaths {
  std::filesystem::path project_root;
  std::filesystem::path logs_dir;
};
ScreenPaths resolve_screen_paths(const std::optional<std::filesystem::path>& project_root,
                                 const std::optional<std::filesystem::path>& logs_dir);

// A screen implementation as the registry sees it.
struct ScreenModule {
  std::string screen_id;
  std::string title;
  std::string help_text;
  // A new screen bound to the module's project root and logs directory.
  std::function<std::unique_ptr<BaseScreen>()> build;
};

template <typename T>
void BaseScreen::run_in_background(std::function<T()> work, std::function<void(T)> done,
                                   std::function<void(std::exception_ptr)> failed) {
  ShellServices& services = shell();
  std::weak_ptr<int> alive = m_alive;
  services.spawn([&services, alive, work = std::move(work), done = std::move(done),
                  failed = std::move(failed)]() mutable {
    std::optional<T> result;
    std::exception_ptr error;
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    services.post([alive, result = std::move(result), error, done = std::move(done),
                   failed = std::move(failed)]() mutable {
      if (alive.expired()) return;
      if (!error) {
        done(std::move(*result));
      } else if (failed) {
        failed(error);
      } else {
        std::rethrow_exception(error);
      }
    });
  });
}

}  // namespace korvel::tui::shell
