/*
 * Runs the Migrations screen. It loads the project config on a worker thread, shows Alembic
 * status, lineage and a filterable revision history, and runs create, upgrade and downgrade as
 * jobs. The shared MigrationsAdapter holds the Alembic API and a mutex, which every snapshot load,
 * plan and job locks. The screen holds the adapter only while mounted, and callbacks check a weak
 * pointer before acting. compose rebuilds the widget tree from m_context and nulls the widget
 * pointers first, so methods that find m_status, m_table or m_summary null do nothing in the
 * loading and error states.
 */
#include "korvel/tui/screens/migrations/migrations_screen.hpp"

#include <algorithm>
#include <system_error>

#include "korvel/storage/layout.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// Indexed by HistoryFilter value, in the same order as the labels below.
constexpr std::string_view k_filter_ids[] = {"mig-filter-all", "mig-filter-applied", "mig-filter-pending"};
constexpr std::string_view k_filter_labels[] = {"All", "Applied", "Pending"};
// Buttons of one row without their frame; the chosen filter reads as pressed.
constexpr std::string_view k_compact_button =
    "height: 1; border: none; min-width: 0; padding: 0 1; margin-left: 1";
// Same as k_compact_button plus the accent colours; the active filter's button uses it.
constexpr std::string_view k_compact_button_on =
    "height: 1; border: none; min-width: 0; padding: 0 1; margin-left: 1; background: $ui.accent; "
    "color: $status.ok.fg";
// The summary takes room only when it has something to say.
constexpr std::string_view k_summary_shown = "height: auto; max-height: 7; margin-top: 1; padding: 0 1";
// Hidden entirely, so an empty summary takes no rows.
constexpr std::string_view k_summary_hidden = "height: 0; display: none";

std::string text_param(const util::JsonObject& params, std::string_view key) {
  const util::Json* value = params.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Only a JSON true gives true; a missing key, the string "true" or any other type gives false.
bool bool_param(const util::JsonObject& params, std::string_view key) {
  const util::Json* value = params.find(key);
  return value != nullptr && value->is_bool() && value->as_bool();
}

std::vector<std::string> non_blank_lines(std::string_view text) {
  std::vector<std::string> lines;
  // Whitespace-only text gives no lines.
  if (util::py_strip(text).empty()) return lines;
  // A final line break ends the last line; it does not start an empty one.
  if (text.ends_with('\n')) text.remove_suffix(1);
  // For example, "a\r\n\nb\n" gives "a", "", "b": the final break is dropped, carriage returns are
  // stripped and empty lines in between are kept.
  for (std::string line : util::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The history table asks for a few rows only: the block around it takes the height the terminal
// has left, so that a long history scrolls inside the table rather than pushing the actions and
// the summary off the screen.
class HistoryTable : public DataTable {
 public:
  Size measure(int max_width) const override {
    // For example, a history measuring 20 rows asks for 3, and an empty one still asks for 2.
    Size size = DataTable::measure(max_width);
    // Never less than the table's own minimum, or the block would be measured too short.
    size.height = std::clamp(size.height, k_table_min_rows, k_table_natural_rows);
    return size;
  }

 private:
  static constexpr int k_table_min_rows = 2;
  static constexpr int k_table_natural_rows = 3;
};

}  // namespace

MigrationsContext build_migrations_context(const fs::path& project_root) {
  MigrationsContext context;
  std::error_code ec;
  // An error while checking the directory counts as "not a directory", so the screen shows the
  // not-initialized state.
  if (!fs::is_directory(storage::get_korvel_dir(project_root), ec)) {
    context.state.not_initialized = true;
    return context;
  }
  try {
    context.config = storage::load_config(project_root, false).config;
  } catch (const storage::ConfigError& error) {
    context.state.config_error = error.what();
  }
  return context;
}

MigrationsSnapshot load_migrations_snapshot(migrations::AlembicAPI& api) {
  MigrationsSnapshot snapshot;
  try {
    // Any missing Alembic file stops the load here with one error listing them all; history and
    // status are not attempted.
    const std::vector<std::string> missing = missing_environment_items(
        {api.env_py_path(), api.script_template_path(), api.ini_path(), api.versions_dir()});
    if (!missing.empty()) {
      snapshot.error = "Alembic environment not initialized\nMissing: " + util::join(missing, ", ") +
                       "\nRun `alembic init` (or copy full env) and retry.";
      return snapshot;
    }
  } catch (const std::exception& error) {
    snapshot.error = error.what();
    return snapshot;
  }
  try {
    snapshot.history = api.history();
    snapshot.status = api.status();
  } catch (const migrations::BranchedHistoryError&) {
    snapshot.status.reset();
    snapshot.error = std::string(BRANCHED_HISTORY_ERROR);
    try {
      // If the history alone also fails, that error replaces the branched one and the history
      // stays empty.
      snapshot.history = api.history();
    } catch (const std::exception& error) {
      snapshot.history.clear();
      snapshot.error = error.what();
    }
    return snapshot;
  } catch (const std::exception& error) {
    snapshot.history.clear();
    snapshot.status.reset();
    snapshot.error = error.what();
    return snapshot;
  }
  try {
    // On failure the lineage stays empty, which disables Verify details.
    snapshot.lineage = api.verify(false);
  } catch (const std::exception& error) {
    // The lineage column says it is unavailable; the reason is only worth the debug log.
    util::log_debug(std::string("Migrations screen: lineage not verified: ") + error.what());
  }
  return snapshot;
}

jobs::JobResult run_migration_operation(std::string_view operation, const std::optional<std::string>& target,
                                        const std::function<std::string()>& call, jobs::JobEventSink& sink) {
  // Progress reports steps 0, 1 and 3 of 3; step 2 is not reported.
  jobs::JobResult result;
  result.details.set("operation", util::Json(std::string(operation)));
  result.details.set("target", util::Json(target.value_or("")));
  sink.progress("prepare", 0, 3);
  sink.stdout("Starting " + std::string(operation) + "...");
  sink.progress("execute", 1, 3);
  std::string output;
  try {
    // Only AlembicError becomes a failure result; other exceptions propagate out of this function.
    output = call();
  } catch (const migrations::AlembicError& error) {
    result.status = jobs::JobStatus::failure;
    result.title = std::string(operation) + " failed";
    result.errors.emplace_back(error.what());
    return result;
  }
  // Output lines are streamed after the call returns, not while it runs.
  for (std::string& line : non_blank_lines(output)) sink.stdout(std::move(line));
  sink.progress("finalize", 3, 3);
  result.status = jobs::JobStatus::success;
  result.title = std::string(operation) + " completed";
  return result;
}

MigrationsScreen::MigrationsScreen(shell::ScreenPaths paths)
    : BaseScreen("MigrationsScreen"),
      m_paths(std::move(paths)),
      m_job(*this, m_paths.logs_dir, "migrations") {
  // The screen fills the host, so that the history block can take the remaining height.
  base_style_mut().height = Dimension::fraction(1);
  bind("r", "Refresh", [this] { refresh_action(); });
  bind("enter", "Refresh", [this] { refresh_action(); });
  bind("n", "Create", [this] { create_action(); });
  bind("u", "Upgrade", [this] { upgrade_action(); });
  bind("d", "Downgrade", [this] { downgrade_action(); });
  bind("v", "Verify details", [this] { verify_details(); });
  // compose runs before any context is loaded, so the screen first shows its loading state.
  compose();
}

MigrationsScreen::~MigrationsScreen() = default;

void MigrationsScreen::on_mount() {
  // The first mount loads the config, and that load composes and reloads by itself. Later mounts
  // only reload, and only when the context is ready.
  if (!m_context) {
    load_context();
    return;
  }
  if (m_context->state.ready()) {
    focus_if_unfocused(m_table);
    reload();
  }
}

void MigrationsScreen::on_unmount() {
  // Leaving the screen ends its bridge; a running reload or job keeps the adapter until it is
  // done, and the next reload starts a new one.
  m_adapter.reset();
}

void MigrationsScreen::load_context() {
  // Only one context load runs at a time; a second request is dropped.
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  run_in_background<MigrationsContext>([root] { return build_migrations_context(root); },
                                       [this](MigrationsContext context) {
                                         m_loading = false;
                                         m_context = std::move(context);
                                         // The tree is rebuilt for the loaded state whether or not
                                         // the screen is still mounted, but a reload starts only
                                         // when it is.
                                         compose();
                                         if (is_mounted() && m_context->state.ready()) reload();
                                       },
                                       [this](std::exception_ptr) { m_loading = false; });
}

void MigrationsScreen::compose() {
  // Old widgets are removed and every widget pointer is nulled, so the early returns below leave
  // no pointer to a deleted widget.
  clear_children();
  m_status = m_lineage = m_error = m_empty = m_summary = nullptr;
  m_search = nullptr;
  m_table = nullptr;
  m_create = m_upgrade = m_downgrade = m_verify = nullptr;
  for (Button*& button : m_filter_buttons) button = nullptr;
  m_summary_scroll = nullptr;
  add_screen_title(*this, "Migrations");
  // Exactly one of four layouts is built: loading, not initialized, config error, or the full
  // layout.
  if (!m_context) {
    compose_loading(*this, "Loading migrations context...");
    return;
  }
  if (m_context->state.not_initialized) {
    compose_not_initialized(*this);
    return;
  }
  if (!m_context->state.ready() || !m_context->config) {
    compose_config_error(*this, m_context->state.config_error.value_or("Unknown config error"));
    return;
  }

  Container& status_block = add_block(*this, " Status ");
  auto& columns = status_block.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  columns.set_inline_style("height: auto");
  m_status = &add_line(columns, "Loading migration status...", {"text-muted"});
  m_status->set_id("mig-status");
  m_status->set_inline_style("width: 1fr");
  m_lineage = &add_line(columns, "Lineage: loading...", {"text-muted"});
  m_lineage->set_id("mig-lineage");
  m_lineage->set_inline_style("width: 1fr");
  m_error = &add_line(status_block, "", {"status-error"});
  m_error->set_id("mig-error");

  Container& history = add_block(*this, " History ", "height: 1fr; min-height: 6");
  // Search and filters share one row, so that the table keeps its rows on a small terminal.
  auto& search_row = history.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  search_row.set_inline_style("height: 1; margin-bottom: 0");
  add_line(search_row, "Search", {"field-label", "text-muted"}).set_inline_style("width: 7");
  m_search = &add_input(search_row, "mig-search", "", "Filter by revision or message");
  // Three filter buttons are made, one per HistoryFilter value from 0 to 2, and each sets its own
  // filter.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto filter = static_cast<HistoryFilter>(i);
    m_filter_buttons[i] =
        &add_button(search_row, std::string(k_filter_labels[i]), std::string(k_filter_ids[i]),
                    ButtonVariant::secondary, [this, filter] { set_filter(filter); });
  }
  Button& refresh = add_button(search_row, "Refresh", "mig-refresh", ButtonVariant::secondary,
                               [this] { refresh_action(); });
  refresh.set_inline_style(k_compact_button);
  // Typing filters the history already loaded; it does not reload.
  m_search->set_on_change([this](const std::string&) { show_history(); });
  m_table = &history.emplace<HistoryTable>();
  m_table->set_id("mig-history-table");
  m_table->set_columns({"State", "Revision", "Message"});
  m_table->set_zebra(true);
  m_table->set_inline_style("height: 1fr; min-height: 2");
  // Choosing a table row reloads, as Refresh does.
  m_table->set_on_choose([this](int) { refresh_action(); });
  m_empty = &add_line(history, "", {"text-muted"});
  m_empty->set_id("mig-history-empty");

  Container& actions = add_button_row(*this);
  m_create =
      &add_button(actions, "Create", "mig-create", ButtonVariant::secondary, [this] { create_action(); });
  m_upgrade =
      &add_button(actions, "Upgrade", "mig-upgrade", ButtonVariant::primary, [this] { upgrade_action(); });
  m_downgrade = &add_button(actions, "Downgrade", "mig-downgrade", ButtonVariant::secondary,
                            [this] { downgrade_action(); });
  m_verify = &add_button(actions, "Verify details", "mig-verify-details", ButtonVariant::secondary,
                         [this] { verify_details(); });

  m_summary_scroll = &emplace<ScrollView>();
  m_summary_scroll->set_id("mig-summary-scroll");
  m_summary_scroll->set_inline_style(k_summary_hidden);
  m_summary = &m_summary_scroll->emplace<Label>(Text(""));
  m_summary->set_id("mig-summary");
  // show draws whatever snapshot is held, so after a recompose the last data stays visible until a
  // reload replaces it.
  show();
  // The screen's keys reach it only from a focused widget inside it.
  focus_if_unfocused(m_table);
}

std::shared_ptr<MigrationsAdapter> MigrationsScreen::adapter() {
  // The adapter is created lazily, and only when a config loaded; after on_unmount resets it, the
  // next call makes a new one.
  if (!m_adapter && m_context && m_context->config) {
    m_adapter = std::make_shared<MigrationsAdapter>(m_paths.project_root, *m_context->config);
  }
  return m_adapter;
}

void MigrationsScreen::refresh_action() {
  // Refresh is ignored while a job runs; without a context, it retries the context load instead.
  if (m_job.running()) return;
  if (!m_context) {
    load_context();
    return;
  }
  reload();
}

void MigrationsScreen::reload() {
  // A request is dropped while a reload is in progress, or when the layout has no status line.
  if (m_reloading || m_status == nullptr) return;
  std::shared_ptr<MigrationsAdapter> host = adapter();
  if (!host) return;
  m_reloading = true;
  // The old error and lineage are dropped from the snapshot now, but the widgets keep showing them
  // until show runs with the result.
  m_snapshot.error.clear();
  m_snapshot.lineage.reset();
  run_in_background<MigrationsSnapshot>(
      [host] {
        // The worker holds its own reference to the adapter, which keeps it alive through
        // on_unmount. The lock keeps the load from overlapping a job or plan on the same API.
        std::lock_guard lock(host->mutex);
        return load_migrations_snapshot(host->api);
      },
      [this](MigrationsSnapshot snapshot) {
        m_reloading = false;
        m_snapshot = std::move(snapshot);
        show();
      },
      [this](std::exception_ptr error) {
        m_reloading = false;
        // A std::exception failure becomes an empty snapshot that carries its message.
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          m_snapshot = {};
          m_snapshot.error = e.what();
        }
        show();
      });
}

void MigrationsScreen::show() {
  if (m_status == nullptr) return;
  set_error(m_snapshot.error);
  // The columns colour their own parts; the muted look of "loading" goes.
  m_status->remove_class(TEXT_MUTED);
  m_status->set_text(status_text(m_snapshot.status));
  m_lineage->remove_class(TEXT_MUTED);
  m_lineage->set_text(lineage_text(m_snapshot.lineage));
  show_history();
  show_buttons();
}

void MigrationsScreen::show_history() {
  if (m_table == nullptr) return;
  // Rows come from the held snapshot, the search text and the filter, so changing the filter or
  // search needs no reload.
  const std::vector<HistoryRow> rows =
      history_rows(m_snapshot.history, m_snapshot.status, m_search->value(), m_filter);
  std::vector<std::vector<Text>> cells;
  cells.reserve(rows.size());
  for (const HistoryRow& row : rows) cells.push_back(history_cells(row));
  m_table->set_rows(std::move(cells));
  m_empty->set_text(Text(rows.empty() ? "No revisions" : ""));
  for (std::size_t i = 0; i < 3; ++i) {
    // The active filter's button gets the pressed style; the others get the plain one.
    m_filter_buttons[i]->set_inline_style(static_cast<std::size_t>(m_filter) == i ? k_compact_button_on
                                                                                  : k_compact_button);
  }
  m_empty->set_inline_style(rows.empty() ? "height: auto" : "display: none");
}

void MigrationsScreen::show_buttons() {
  if (m_create == nullptr) return;
  const bool running = m_job.running();
  // Compares against the fixed text that load_migrations_snapshot sets for a branched history.
  const bool branched = m_snapshot.error == BRANCHED_HISTORY_ERROR;
  set_button_disabled(*m_create, running);
  set_button_disabled(*m_upgrade, running || branched);
  set_button_disabled(*m_downgrade, running || branched);
  // Verify is enabled only while a lineage is held.
  set_button_disabled(*m_verify, !m_snapshot.lineage);
}

void MigrationsScreen::set_filter(HistoryFilter filter) {
  m_filter = filter;
  show_history();
}

void MigrationsScreen::set_error(const std::string& text) {
  // The snapshot's error is kept in step with the shown line, so show_buttons sees what is
  // displayed.
  m_snapshot.error = text;
  if (m_error == nullptr) return;
  m_error->set_text(Text(text));
  // An empty text hides the line.
  m_error->set_inline_style(text.empty() ? "display: none" : "height: auto");
}

void MigrationsScreen::show_summary(const std::vector<std::string>& lines, std::string_view status_class) {
  if (m_summary == nullptr) return;
  set_status_lines(*m_summary, lines, status_class);
  // An empty list hides the summary area; a non-empty one shows it, scrolled to its first line.
  m_summary_scroll->set_inline_style(lines.empty() ? k_summary_hidden : k_summary_shown);
  m_summary_scroll->scroll_to(0);
}

void MigrationsScreen::warn(const std::string& message) {
  set_error(message);
  show_summary({"⚠ Warning", "Reason: " + message}, STATUS_WARN);
}

void MigrationsScreen::verify_details() {
  if (m_summary == nullptr) return;
  show_summary(lineage_details(m_snapshot.lineage), TEXT_MUTED);
}

void MigrationsScreen::create_action() {
  // Creating needs no running job, a composed layout and a config for the adapter.
  if (m_job.running() || m_status == nullptr || !adapter()) return;
  Ui* root = ui();
  if (root == nullptr) return;
  const util::JsonObject params =
      support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_MIGRATIONS);
  CreateMigrationParams initial{text_param(params, "message"), bool_param(params, "autogenerate"),
                                text_param(params, "include_tables"), text_param(params, "exclude_tables")};
  // Once the adapter has been released, for example after on_unmount, the dialog's result is
  // dropped.
  std::weak_ptr<MigrationsAdapter> alive = m_adapter;
  auto& dialog = root->push_modal(std::make_unique<CreateMigrationDialog>(
      initial, [this, alive](std::optional<CreateMigrationParams> result) {
        // Cancel or Escape gives no result, so nothing is saved or run.
        if (!result || alive.expired()) return;
        util::JsonObject saved;
        saved.set("message", util::Json(result->message));
        saved.set("autogenerate", util::Json(result->autogenerate));
        saved.set("include_tables", util::Json(result->include_tables));
        saved.set("exclude_tables", util::Json(result->exclude_tables));
        try {
          support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_MIGRATIONS, std::move(saved));
        } catch (const std::exception& error) {
          // The revision is still made; only the next dialog opens without these values.
          util::log_best_effort("Migrations screen parameters not saved", "tui.migrations.save_params",
                                m_paths.project_root.string(), error);
        }
        // The table lists are split when the dialog closes; the job then calls create under the
        // adapter's lock.
        start_operation("create", std::nullopt,
                        [message = result->message, autogenerate = result->autogenerate,
                         include = split_table_list(result->include_tables),
                         exclude = split_table_list(result->exclude_tables)](migrations::AlembicAPI& api) {
                          return api.create(message, autogenerate, include, exclude);
                        });
      }));
  // The dialog pushed is the CreateMigrationDialog built above, so the cast holds.
  static_cast<CreateMigrationDialog&>(dialog).focus_message();
}

void MigrationsScreen::upgrade_action() {
  if (m_job.running() || m_status == nullptr || !adapter()) return;
  // Upgrade targets the local head; with no status or no head, it only warns.
  if (!m_snapshot.status || !m_snapshot.status->local_head) {
    warn("No local head revision found");
    return;
  }
  confirm_plan("upgrade", *m_snapshot.status->local_head, false);
}

void MigrationsScreen::downgrade_action() {
  if (m_job.running() || m_status == nullptr || !adapter()) return;
  if (!m_snapshot.status || !m_snapshot.status->current_db) {
    warn("Database is already at <base>");
    return;
  }
  // The target is the revision below the current one in the loaded history; no target means there
  // is no lower revision to go to.
  const std::optional<std::string> target =
      downgrade_target(m_snapshot.history, *m_snapshot.status->current_db);
  if (!target) {
    warn("No lower revision for downgrade");
    return;
  }
  // Downgrades pass true as the warning flag to render_plan, and upgrades pass false.
  confirm_plan("downgrade", *target, true);
}

void MigrationsScreen::confirm_plan(std::string_view direction, const std::string& target, bool warning) {
  std::shared_ptr<MigrationsAdapter> host = adapter();
  // The plan is computed on the calling thread under the lock, so it waits for any worker holding
  // the lock.
  migrations::MigrationPlan plan;
  try {
    std::lock_guard lock(host->mutex);
    plan = host->api.plan(direction, target);
  } catch (const std::exception& error) {
    set_error(error.what());
    show_summary({"✗ Error", std::string("Reason: ") + error.what()}, STATUS_ERROR);
    return;
  }
  Ui* root = ui();
  if (root == nullptr) return;
  const bool upgrade = direction == "upgrade";
  // As in create_action, a confirmation that arrives after the adapter is released does nothing.
  std::weak_ptr<MigrationsAdapter> alive = host;
  root->push_modal(std::make_unique<ConfirmPlanDialog>(
      upgrade ? "Confirm upgrade" : "Confirm downgrade", render_plan(plan, warning),
      [this, alive, upgrade, target](bool confirmed) {
        if (!confirmed || alive.expired()) return;
        if (upgrade) {
          start_operation("upgrade", target,
                          [target](migrations::AlembicAPI& api) { return api.upgrade(target); });
        } else {
          start_operation("downgrade", target,
                          [target](migrations::AlembicAPI& api) { return api.downgrade(target); });
        }
      }));
}

void MigrationsScreen::start_operation(std::string operation, std::optional<std::string> target,
                                       std::function<std::string(migrations::AlembicAPI&)> call) {
  // A second operation started while one runs is ignored.
  if (m_job.running() || m_summary == nullptr) return;
  std::shared_ptr<MigrationsAdapter> host = adapter();
  if (!host) return;
  set_error("");
  // The summary shows a running notice until job_finished replaces it.
  show_summary({"[ Running... ]"}, TEXT_MUTED);
  util::JsonObject meta;
  meta.set("screen", util::Json("migrations"));
  meta.set("action", util::Json("migrations"));
  meta.set("operation", util::Json(operation));
  // A missing target is stored as JSON null, not as an empty string.
  meta.set("target", target ? util::Json(*target) : util::Json());
  m_job.start(
      "migrations:" + operation, std::move(meta),
      [host, operation, target, call = std::move(call)](jobs::JobEventSink& sink) {
        return run_migration_operation(
            operation, target,
            [&] {
              std::lock_guard lock(host->mutex);
              return call(host->api);
            },
            sink);
      },
      {}, [this](const jobs::JobState& state) { job_finished(state); });
  // With the job now running, Create, Upgrade and Downgrade are disabled.
  show_buttons();
}

void MigrationsScreen::job_finished(const jobs::JobState& state) {
  show_buttons();
  jobs::JobResult result;
  // A job that ended without a result is treated as a failure.
  if (state.result) {
    result = *state.result;
  } else {
    result.status = jobs::JobStatus::failure;
  }
  // The operation name comes back from the result details, or "migration" if it is absent.
  const std::string operation = detail_text(result, "operation", "migration");
  if (result.status != jobs::JobStatus::success) {
    const std::string reason = first_error(result, result.title);
    set_error(reason);
    show_summary({"✗ Error", "Operation: " + operation, "Reason: " + reason}, STATUS_ERROR);
  } else {
    set_error("");
    std::vector<std::string> lines = {"✓ Success", "Operation: " + operation};
    const std::string target = detail_text(result, "target", "");
    // Create has an empty target, so no Target line is shown for it.
    if (!target.empty()) lines.push_back("Target: " + target);
    show_summary(lines, STATUS_OK);
  }
  // A screen left while its job ran reloads when it is shown again, without a bridge meanwhile.
  if (is_mounted()) reload();
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

// The paths are resolved once and copied into each new MigrationsScreen the factory builds.
ScreenModule create_migrations_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_MIGRATIONS), "Migrations", std::string(screens::MIGRATIONS_HELP_TEXT),
          [paths] { return std::make_unique<screens::MigrationsScreen>(paths); }};
}

}  // namespace korvel::tui::shell
