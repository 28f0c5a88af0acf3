/*
 * Runs the Sync screen: a background task builds the workbook and store paths, the screen composes
 * its form, buttons and output area from them, and one sync job at a time runs from it. Every
 * compose removes all widgets and nulls their pointers before building again, so the handlers
 * check m_context, m_run or m_tail before they touch anything. run_sync checks the workbook on
 * disk again, reads the table filters and starts the job, whose new lines go to the output tail.
 * job_finished builds the summary with render_summary and enables the buttons again. The module
 * factory at the end registers the screen with the shell.
 */
#include "korvel/tui/screens/sync/sync_screen.hpp"

#include <system_error>

#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/util/table_filters.hpp"

namespace korvel::tui::screens {

namespace {

// Given to the output tail as its line count when compose creates it.
constexpr std::size_t k_tail_lines = 100;

// Shown both when the loaded context has no workbook and when Run finds the path gone; the path is
// shown as typed, not resolved again.
std::vector<std::string> xlsx_not_found_lines(const std::string& path) {
  return {"✗ Error: XLSX not found", "  Path: " + path, "  Generate XLSX template first."};
}

}  // namespace

// The default paths are set first so that the not-initialised and configuration-error returns
// still have paths to show. xlsx_exists stays false on both early returns, and ssot_has_data is
// filled in only on the configuration-error path, for the default data dir.
SyncContext build_sync_context(const fs::path& project_root) {
  SyncContext context;
  context.xlsx_path = project_root / ".korvel" / "output" / "schema.xlsx";
  context.data_dir = project_root / ".korvel" / "data";
  // The error_code overloads never throw: a directory that cannot be checked counts as absent
  // here, and below a workbook path that cannot be checked, or that is a directory, counts as
  // missing.
  std::error_code ec;
  if (!fs::is_directory(storage::get_korvel_dir(project_root), ec)) {
    context.state.not_initialized = true;
    return context;
  }
  // Only ConfigError is caught here; any other exception leaves this function and reaches
  // load_context's failure handler, which only clears m_loading.
  try {
    const storage::KorvelToolConfig config = storage::load_config(project_root, false).config;
    context.xlsx_path = support::resolve_path(project_root, config.effective_xlsx_path());
    context.data_dir = support::resolve_path(project_root, config.ssot().data_dir);
  } catch (const storage::ConfigError& error) {
    context.state.config_error = error.what();
    context.ssot_has_data = support::has_ssot_data(context.data_dir);
    return context;
  }
  context.xlsx_exists = fs::is_regular_file(context.xlsx_path, ec);
  context.ssot_has_data = support::has_ssot_data(context.data_dir);
  return context;
}

// m_job takes m_paths.logs_dir, so m_paths must stay declared before m_job. With no context yet,
// this first compose shows only the loading message.
SyncScreen::SyncScreen(shell::ScreenPaths paths)
    : BaseScreen("SyncScreen"), m_paths(std::move(paths)), m_job(*this, m_paths.logs_dir, "sync") {
  base_style_mut().height = Dimension::fraction(1);
  bind("enter", "Run", [this] { run_sync(); });
  bind("o", "Open logs", [this] { open_logs(); });
  compose();
}

void SyncScreen::on_mount() {
  // Every visit shows the paths and the workbook check as they are now.
  load_context();
}

// m_loading stops a second background load from starting while one runs. The root is copied so
// that the background lambda reads nothing from the screen.
void SyncScreen::load_context() {
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  run_in_background<SyncContext>([root] { return build_sync_context(root); },
                                 [this](SyncContext context) {
                                   m_loading = false;
                                   m_context = std::move(context);
                                   // When the screen is no longer mounted the context is kept but
                                   // nothing is drawn; the next mount loads it again anyway.
                                   if (is_mounted()) compose();
                                 },
                                 [this](std::exception_ptr) { m_loading = false; });
}

// Every widget pointer is nulled before the widgets are built again. On the loading and
// context-problem paths they stay null, which is why run_sync checks m_run and job_finished checks
// m_tail.
void SyncScreen::compose() {
  clear_children();
  m_xlsx_path = m_data_dir = m_include = m_exclude = nullptr;
  m_xlsx_error = m_error = m_summary = nullptr;
  m_run = m_validate = m_open_logs = nullptr;
  m_tail = nullptr;
  add_screen_title(*this, "Sync");
  if (!m_context) {
    compose_loading(*this, "Loading sync context...");
    return;
  }
  // When the state reports a problem, that message replaces the form and every widget pointer
  // stays null.
  if (compose_context_problem(*this, m_context->state)) return;
  const SyncContext& context = *m_context;

  Container& form = add_block(*this, " Sync XLSX -> JSONL (SSOT) ");
  // Two fields a row: the output block keeps room for the summary on a 40-row terminal.
  auto field_row = [&form]() -> Container& {
    auto& row = form.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
    row.set_inline_style("height: auto");
    return row;
  };
  // Both fields get 1fr of the row; only the left one has a right margin, which keeps the pair
  // apart.
  auto field = [](Container& row, std::string label, bool left) -> Container& {
    auto& box = row.emplace<Container>(LayoutDirection::vertical, "Vertical");
    box.set_inline_style(left ? "width: 1fr; height: auto; margin-right: 2" : "width: 1fr; height: auto");
    add_field_label(box, std::move(label));
    return box;
  };
  Container& paths = field_row();
  // Read-only: run_sync reads its paths back from these two inputs, so they always show the
  // context's paths.
  m_xlsx_path = &add_input(field(paths, "XLSX path", true), "sync-xlsx-path", context.xlsx_path.string());
  m_xlsx_path->set_read_only(true);
  m_data_dir = &add_input(field(paths, "SSOT data dir", false), "sync-data-dir", context.data_dir.string());
  m_data_dir->set_read_only(true);
  Container& filters = field_row();
  // The placeholders are only hints. The filters start empty, and each compose clears anything
  // that was typed.
  m_include = &add_input(field(filters, "Include tables (csv, optional)", true), "sync-include-tables", "",
                         "public.users,public.orders");
  m_exclude = &add_input(field(filters, "Exclude tables (csv, optional)", false), "sync-exclude-tables", "",
                         "public.audit_log,tmp_events");
  m_xlsx_error = &add_line(form, "", {"status-error"});
  m_xlsx_error->set_id("sync-xlsx-error");
  m_xlsx_error->set_inline_style("margin-top: 1");
  // An empty vector clears the label when the workbook exists.
  set_status_lines(
      *m_xlsx_error,
      context.xlsx_exists ? std::vector<std::string>{} : xlsx_not_found_lines(context.xlsx_path.string()),
      STATUS_ERROR);
  m_error = &add_line(form, "", {"status-error"});
  m_error->set_id("sync-error");
  set_status_lines(*m_error, {}, STATUS_ERROR);

  Container& buttons = add_button_row(*this);
  buttons.set_inline_style("height: auto; margin-top: 1; margin-left: 1");
  m_run = &add_button(buttons, "Run", "sync-run", ButtonVariant::primary, [this] { run_sync(); });
  // compose can run again while a job is still going, for example on a new visit, so Run stays
  // disabled in that case as well as when the workbook was missing.
  set_button_disabled(*m_run, !context.xlsx_exists || m_job.running());
  m_validate =
      &add_button(buttons, "Validate", "sync-validate", ButtonVariant::secondary, [this] { validate(); });
  set_button_disabled(*m_validate, !context.ssot_has_data);
  m_open_logs =
      &add_button(buttons, "Open logs", "sync-open-logs", ButtonVariant::secondary, [this] { open_logs(); });
  // Always disabled here; only job_finished enables it.
  set_button_disabled(*m_open_logs, true);

  Container& output = add_block(*this, " Output ", "height: 1fr; min-height: 8");
  m_tail = &output.emplace<OutputTail>("sync-output-tail", k_tail_lines);
  m_tail->set_inline_style("height: 1fr; min-height: 4");
  // A compose during a running job shows the running marker rather than an empty tail.
  if (m_job.running()) m_tail->reset("[ Running... ]");
  m_summary = &add_line(output, "");
  m_summary->set_id("sync-summary");
  m_summary->set_inline_style("margin-top: 1");
  set_status_lines(*m_summary, {});
  focus_if_unfocused(m_run);
}

// The workbook is checked again because it may have been removed after the context was loaded.
void SyncScreen::run_sync() {
  if (!m_context || m_job.running() || m_run == nullptr) return;
  set_status_lines(*m_error, {}, STATUS_ERROR);
  const std::string xlsx_path = m_xlsx_path->value();
  std::error_code ec;
  // Run stays disabled after this until the screen is composed again, because no job finishes to
  // enable it.
  if (!fs::exists(fs::path(xlsx_path), ec)) {
    set_button_disabled(*m_run, true);
    set_status_lines(*m_xlsx_error, xlsx_not_found_lines(xlsx_path), STATUS_ERROR);
    set_status_lines(*m_summary, {"✗ Error", "Path: " + xlsx_path, "Reason: XLSX not found"}, STATUS_ERROR);
    return;
  }
  set_status_lines(*m_xlsx_error, {}, STATUS_ERROR);
  // The Validate button follows the store as it is now, not as it was when the context loaded.
  set_button_disabled(*m_validate, !support::has_ssot_data(fs::path(m_data_dir->value())));
  set_button_disabled(*m_open_logs, true);

  // The filters are read once and copied into the job lambda, so edits made during the run do not
  // change it.
  std::vector<std::string> include = util::parse_csv_list(std::string_view(m_include->value()));
  std::vector<std::string> exclude = util::parse_csv_list(std::string_view(m_exclude->value()));
  m_tail->reset("[ Running... ]");
  set_status_lines(*m_summary, {});
  set_button_disabled(*m_run, true);
  util::JsonObject meta;
  scroll_screen_to_end(*this);
  meta.set("screen", util::Json("sync"));
  meta.set("action", util::Json("sync"));
  meta.set("xlsx_path", util::Json(xlsx_path));
  meta.set("data_dir", util::Json(m_data_dir->value()));
  util::JsonArray include_json(include.begin(), include.end());
  util::JsonArray exclude_json(exclude.begin(), exclude.end());
  meta.set("include_tables", util::Json(std::move(include_json)));
  meta.set("exclude_tables", util::Json(std::move(exclude_json)));
  const fs::path root = m_paths.project_root;
  // The update callback checks m_tail because a compose during the job may have nulled it.
  m_job.start(
      "sync", std::move(meta),
      [root, include, exclude](jobs::JobEventSink& sink) {
        return run_sync_job(root, sink, include, exclude);
      },
      [this](const jobs::JobState& state) {
        if (m_tail != nullptr) m_tail->append_new_lines(state);
      },
      [this](const jobs::JobState& state) { job_finished(state); });
}

// A state without a result counts as a failure with empty details. The data dir comes from the
// read-only field, so render_summary can fall back to it.
void SyncScreen::job_finished(const jobs::JobState& state) {
  // A null tail means the form was not built (loading or a context problem); every widget used
  // below would be null too.
  if (m_tail == nullptr) return;
  m_tail->append_new_lines(state);
  set_button_disabled(*m_run, false);
  jobs::JobResult result;
  if (state.result) {
    result = *state.result;
  } else {
    result.status = jobs::JobStatus::failure;
  }
  const fs::path data_dir = m_data_dir->value();
  const SummaryRender render = render_summary(result, data_dir);
  // The summary's extra lines (the first warnings or errors) come after the job's own output.
  for (const std::string& line : render.tail_lines) m_tail->append(line);
  set_status_lines(*m_summary, render.lines, render.status_class);
  set_button_disabled(*m_validate, !support::has_ssot_data(data_dir));
  set_button_disabled(*m_open_logs, false);
  // The run button lost the focus while it was disabled: Enter runs again.
  focus_if_unfocused(m_run);
  scroll_screen_to_end(*this);
}

// Checks are not run here; this only opens the Validate screen.
void SyncScreen::validate() {
  if (m_context) shell().navigate(shell::SCREEN_ID_VALIDATE);
}

void SyncScreen::open_logs() {
  if (m_context) m_job.open_logs();
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

// The paths are resolved once and copied into the factory, so every screen it creates gets the
// same paths.
ScreenModule create_sync_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_SYNC), "Sync", std::string(screens::SYNC_HELP_TEXT),
          [paths] { return std::make_unique<screens::SyncScreen>(paths); }};
}

}  // namespace korvel::tui::shell
