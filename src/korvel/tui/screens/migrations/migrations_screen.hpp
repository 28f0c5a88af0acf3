#pragma once

// The Migrations screen: the database revision against the local head, the SSOT lineage, the
// revision history with search and filters, and creating, upgrading and downgrading revisions as
// jobs after a confirmation. The screen keeps one adapter (and so one Python bridge) while it is
// shown, shared with the worker of a running reload or job, and lets it go when it is left.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/migrations/alembic_api.hpp"
#include "korvel/storage/config.hpp"
#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/migrations/migrations_dialogs.hpp"
#include "korvel/tui/screens/migrations/migrations_view.hpp"
#include "korvel/tui/shell/screen.hpp"

namespace korvel::tui::screens {

inline constexpr std::string_view MIGRATIONS_HELP_TEXT =
    "Migrations screen\n"
    "- Shows DB current/local head and sync state\n"
    "- Shows SSOT lineage summary in status panel\n"
    "- Supports create/upgrade/downgrade with confirmation\n"
    "- Supports expanded lineage details (V / Verify details)\n"
    "- Tracks execution progress in footer and logs\n"
    "- Supports search and applied/pending filters\n"
    "- Keeps last create-dialog params in .korvel/state.json";

inline constexpr std::string_view BRANCHED_HISTORY_ERROR = "branched history not supported";

struct MigrationsContext {
  ContextState state;
  std::optional<storage::KorvelToolConfig> config;
};

MigrationsContext build_migrations_context(const std::filesystem::path& project_root);

// The adapter while the screen is shown. Reloads and jobs use it on worker threads and the plans
// on the interface thread, one caller at a time.
struct MigrationsAdapter {
  MigrationsAdapter(std::filesystem::path project_root, storage::KorvelToolConfig config)
      : api(std::move(project_root), std::move(config)) {}
  std::mutex mutex;
  migrations::AlembicAPI api;
};

// What one reload read: the history, the status and the lineage, or the error that stopped it.
struct MigrationsSnapshot {
  std::vector<migrations::RevisionItem> history;
  std::optional<migrations::MigrationStatus> status;
  std::optional<migrations::MigrationVerifyResult> lineage;
  std::string error;
};

// Reads the environment, the history, the status and the lineage through `api`; the adapter's
// errors become the snapshot's error text.
MigrationsSnapshot load_migrations_snapshot(migrations::AlembicAPI& api);

// The job of one operation: the three progress steps, the output lines of `call` and a result
// titled "{operation} completed" or "{operation} failed" with the operation and target.
jobs::JobResult run_migration_operation(std::string_view operation, const std::optional<std::string>& target,
                                        const std::function<std::string()>& call, jobs::JobEventSink& sink);

class MigrationsScreen : public shell::BaseScreen {
 public:
  explicit MigrationsScreen(shell::ScreenPaths paths);
  ~MigrationsScreen() override;

  // Actions, also bound to keys and buttons.
  void refresh_action();
  void create_action();
  void upgrade_action();
  void downgrade_action();
  void verify_details();
  void set_filter(HistoryFilter filter);

  const std::optional<MigrationsContext>& context() const { return m_context; }
  const MigrationsSnapshot& snapshot() const { return m_snapshot; }
  bool job_running() const { return m_job.running(); }
  bool reloading() const { return m_reloading; }
  bool has_adapter() const { return m_adapter != nullptr; }

 protected:
  void on_mount() override;
  void on_unmount() override;

 private:
  void load_context();
  void compose();
  std::shared_ptr<MigrationsAdapter> adapter();
  void reload();
  void show();
  void show_history();
  void show_buttons();
  void set_error(const std::string& text);
  void show_summary(const std::vector<std::string>& lines, std::string_view status_class);
  void warn(const std::string& message);
  void confirm_plan(std::string_view direction, const std::string& target, bool warning);
  void start_operation(std::string operation, std::optional<std::string> target,
                       std::function<std::string(migrations::AlembicAPI&)> call);
  void job_finished(const jobs::JobState& state);

  shell::ScreenPaths m_paths;
  std::optional<MigrationsContext> m_context;
  bool m_loading = false;
  bool m_reloading = false;
  std::shared_ptr<MigrationsAdapter> m_adapter;
  MigrationsSnapshot m_snapshot;
  HistoryFilter m_filter = HistoryFilter::all;
  ScreenJob m_job;

  Label* m_status = nullptr;
  Label* m_lineage = nullptr;
  Label* m_error = nullptr;
  TextInput* m_search = nullptr;
  DataTable* m_table = nullptr;
  Label* m_empty = nullptr;
  Button* m_filter_buttons[3] = {nullptr, nullptr, nullptr};
  Button* m_create = nullptr;
  Button* m_upgrade = nullptr;
  Button* m_downgrade = nullptr;
  Button* m_verify = nullptr;
  ScrollView* m_summary_scroll = nullptr;
  Label* m_summary = nullptr;
};

}  // namespace korvel::tui::screens
