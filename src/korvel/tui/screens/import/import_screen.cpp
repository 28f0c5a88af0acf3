/*
 * Shows the Import screen: the database connection summary, the import form, its guards on the Run
 * button, and the job's tail, progress and summary. The constructor composes the loading body; the
 * first mount loads the context on a worker thread, and its callback recomposes the form on the
 * first load or when the layout changes. Each edit saves the form's values and recomputes the
 * guards. run_import checks again, clears the output and starts the job through ScreenJob;
 * finished shows the result and reloads the context. Every widget pointer is reset on each compose
 * and stays null until the form is built, so each handler checks the pointers it uses.
 */
#include "korvel/tui/screens/import/import_screen.hpp"

#include <exception>

#include "korvel/tui/screens/block_style.hpp"
#include "korvel/tui/screens/output_block.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/table_filters.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// At most 20 of a failed result's errors are copied into the tail.
constexpr std::size_t k_summary_error_limit = 20;
// The summary's lines: the least height of the tail beside it.
constexpr int k_summary_rows = 6;

// A message line takes no room while it is empty.
void set_message(Label& label, const std::string& text) {
  label.set_text(Text(text));
  // "display: none" hides the line entirely, so the form closes up while there is no message.
  label.set_inline_style(text.empty() ? "display: none" : "display: block");
}

std::string or_dash(const std::string& value) { return value.empty() ? "-" : value; }

// The stored value, stripped, or an empty string when the key is missing or not a string.
std::string stored_text(const util::JsonObject& params, std::string_view key) {
  const util::Json* value = params.find(key);
  return value && value->is_string() ? util::py_strip(value->as_string()) : std::string();
}

}  // namespace

// An unconfigured database outranks a connection error: a configured database whose probe failed
// shows "✗" with status-error; empty fields show as "-".
ImportDbSummary import_db_summary(const ImportContext& context) {
  ImportDbSummary summary;
  std::string icon;
  if (!context.db_configured) {
    icon = "⚠";
    summary.status_class = STATUS_WARN;
  } else if (context.db_connection_error) {
    icon = "✗";
    summary.status_class = STATUS_ERROR;
  } else {
    icon = "✓";
    summary.status_class = STATUS_OK;
  }
  summary.text = icon + " Host: " + or_dash(context.db_host) + "  Port: " + or_dash(context.db_port) +
                 "  Database: " + or_dash(context.db_name) + "  User: " + or_dash(context.db_user);
  return summary;
}

// Always seven lines; a missing count shows 0, and a missing "ssot_dir" shows `fallback_dir`.
std::vector<std::string> import_summary_lines(const jobs::JobResult& result,
                                              const std::string& fallback_dir) {
  const bool ok = result.status == jobs::JobStatus::success;
  return {ok ? "✓ Success" : "✗ Error",
          "Tables: " + std::to_string(detail_count(result, "tables", 0)),
          "Columns: " + std::to_string(detail_count(result, "columns", 0)),
          "Domains: " + std::to_string(detail_count(result, "domains", 0)),
          "Ref tables: " + std::to_string(detail_count(result, "ref_tables", 0)),
          "Excluded tables: " + std::to_string(detail_count(result, "excluded_tables", 0)),
          "SSOT dir: " + detail_text(result, "ssot_dir", fallback_dir)};
}

// m_job reads m_paths.logs_dir, so m_paths has to be initialised before it.
ImportScreen::ImportScreen(shell::ScreenPaths paths)
    : BaseScreen("ImportScreen"), m_paths(std::move(paths)), m_job(*this, m_paths.logs_dir, "import") {
  bind("enter", "Run import", [this] { run_import(); });
  bind("o", "Open logs", [this] { open_logs(); });
  // Holds the focus when no control does, so that its keys work as soon as it is shown.
  set_can_focus(true);
  base_style_mut().height = Dimension::fraction(1);
  // With no context yet, this draws the loading body.
  compose();
}

void ImportScreen::take_focus() {
  if (!is_mounted()) return;
  // Focuses the Run button and checks that it took the focus; when the button is missing, disabled
  // or refuses the focus, the screen itself takes it.
  if (m_run && !m_run->disabled() && (m_run->focus(), m_run->has_focus())) return;
  focus();
}

void ImportScreen::on_mount() {
  // The first mount only starts loading; the load's callback composes and focuses.
  if (!m_context) {
    load_context(false);
    return;
  }
  refresh_guards();
  // Coming back to the screen resets the bar to idle, unless a job is still running.
  if (m_progress && !m_job.running()) m_progress->set(0, 1, "idle");
  take_focus();
}

void ImportScreen::load_context(bool after_job) {
  // Only one load at a time; a failed load just clears the flag and keeps the previous context.
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  run_in_background<ImportContext>(
      [root] { return build_import_context(root); },
      [this, after_job](ImportContext context) {
        m_loading = false;
        // The layout changes on the first load, or when the project's initialisation or the
        // presence of a config error changes; a different error text alone does not count.
        const bool layout_changed = !m_context || m_context->not_initialized != context.not_initialized ||
                                    m_context->config_error.has_value() != context.config_error.has_value();
        m_context = std::move(context);
        // After a job with an unchanged layout, only the database line is updated, so the tail and
        // summary keep the result; otherwise the whole form is rebuilt from the stored values.
        if (layout_changed || !after_job) {
          compose();
          refresh_guards();
          take_focus();
        } else if (m_db_summary) {
          ImportDbSummary db = import_db_summary(*m_context);
          set_status_lines(*m_db_summary, {db.text}, db.status_class);
        }
        refresh_guards();
        // Resets the bar only while no job has finished on this screen, so a finished job's "done"
        // stays.
        if (!m_job_ran && m_progress) m_progress->set(0, 1, "idle");
      },
      [this](std::exception_ptr) { m_loading = false; });
}

void ImportScreen::compose() {
  // clear_children destroys the old widgets, so every pointer to them is nulled before anything is
  // rebuilt.
  clear_children();
  m_output_block = nullptr;
  m_db_summary = m_warning = m_error = m_summary = nullptr;
  m_schemas = m_ref_tables = m_exclude_tables = nullptr;
  m_confirm = nullptr;
  m_run = nullptr;
  m_tail = nullptr;
  m_progress = nullptr;
  add_screen_title(*this, "Import");
  if (!m_context) {
    compose_loading(*this, "Loading import context...");
    return;
  }
  // For a context that is not ready only the problem body is shown; m_warning and m_run stay null,
  // so refresh_guards does nothing.
  if (compose_context_problem(*this, ContextState{m_context->not_initialized, m_context->config_error}))
    return;

  const util::JsonObject params = support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_IMPORT);
  std::string schemas_text = stored_text(params, "schemas");
  // A stored value wins; otherwise the configured schemas, e.g. "public" and "sales", become
  // "public,sales".
  if (schemas_text.empty()) schemas_text = util::join(m_context->default_schemas, ",");
  const util::Json* stored_confirm = params.find("confirm_overwrite");
  // Checked only when the stored value is a JSON true; missing or non-boolean values leave the box
  // unchecked.
  const bool confirm = stored_confirm && stored_confirm->is_bool() && stored_confirm->as_bool();
  auto changed = [this](const std::string&) {
    save_params();
    refresh_guards();
  };

  Container& form = add_block(*this, " Import PostgreSQL -> JSONL (SSOT) ");
  add_field_label(form, "Database connection");
  const ImportDbSummary db = import_db_summary(*m_context);
  m_db_summary = &add_line(form, db.text, {db.status_class});
  m_db_summary->set_id("import-db-summary");
  add_field_label(form, "Schemas");
  m_schemas = &add_input(form, "import-schemas", schemas_text, "public,sales");
  m_schemas->set_on_change(changed);
  auto& columns = form.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  columns.set_inline_style("height: auto");
  auto& left = columns.emplace<Container>(LayoutDirection::vertical, "Vertical");
  left.set_inline_style("width: 1fr; height: auto; margin-right: 2");
  add_field_label(left, "Reference tables");
  m_ref_tables = &add_input(left, "import-ref-tables", stored_text(params, "ref_tables"), "public.countries");
  m_ref_tables->set_on_change(changed);
  auto& right = columns.emplace<Container>(LayoutDirection::vertical, "Vertical");
  right.set_inline_style("width: 1fr; height: auto");
  add_field_label(right, "Exclude tables");
  m_exclude_tables = &add_input(right, "import-exclude-tables", stored_text(params, "exclude_tables"),
                                "audit_log,public.tmp");
  m_exclude_tables->set_on_change(changed);
  m_warning = &add_line(form, "", {STATUS_WARN});
  m_warning->set_id("import-warning");
  // Both message lines start hidden.
  set_message(*m_warning, "");
  m_error = &add_line(form, "", {STATUS_ERROR});
  m_error->set_id("import-error");
  set_message(*m_error, "");
  m_confirm = &form.emplace<Checkbox>("Confirm overwrite", confirm);
  m_confirm->set_id("import-confirm-overwrite");
  m_confirm->set_on_change([this](bool) {
    save_params();
    refresh_guards();
  });
  Container& actions = add_button_row(*this);
  m_run = &add_button(actions, "Run import", "import-run", ButtonVariant::primary, [this] { run_import(); });
  add_button(actions, "Validate", "import-validate", ButtonVariant::secondary, [this] { validate(); });
  add_button(actions, "Open logs", "import-open-logs", ButtonVariant::secondary, [this] { open_logs(); });

  m_output_block = &emplace<OutputBlock>(k_summary_rows);
  m_output_block->set_border_title(" Output ");
  m_output_block->set_inline_style(std::string(k_block_style) + "; height: 1fr");
  // The tail and the summary side by side: both stay in view on a 40-row terminal.
  auto& row = m_output_block->emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  row.set_inline_style("height: 1fr");
  m_output_block->set_viewer(&row);
  m_tail = &row.emplace<OutputTail>("import-output-tail", IMPORT_TAIL_LINES);
  m_tail->set_inline_style("width: 1fr; height: 1fr");
  m_summary = &add_line(row, "", {});
  m_summary->set_id("import-summary");
  m_summary->set_inline_style("width: 1fr; height: auto; margin-left: 2");
  m_progress = &m_output_block->emplace<JobProgressRow>("import-progress");
  m_progress->set_inline_style("height: 2; margin-top: 1");
}

// When the field yields no schemas, the configured ones are used, so an empty field still allows a
// run if the config names schemas.
std::vector<std::string> ImportScreen::schemas() const {
  std::vector<std::string> list =
      m_schemas ? util::parse_csv_list(std::string_view(m_schemas->value())) : std::vector<std::string>{};
  if (list.empty() && m_context) list = m_context->default_schemas;
  return list;
}

void ImportScreen::save_params() {
  // Before the form exists nothing is saved, so stored values are never overwritten with blanks.
  if (!m_schemas || !m_ref_tables || !m_exclude_tables || !m_confirm) return;
  util::JsonObject params;
  params.set("schemas", util::py_strip(m_schemas->value()));
  params.set("ref_tables", util::py_strip(m_ref_tables->value()));
  params.set("exclude_tables", util::py_strip(m_exclude_tables->value()));
  params.set("confirm_overwrite", m_confirm->checked());
  try {
    support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_IMPORT, std::move(params));
  } catch (const std::exception&) {
    // The values stay on screen; a read-only project only loses them for the next start.
  }
}

void ImportScreen::refresh_guards() {
  if (!m_context || !m_warning || !m_run) return;
  const ImportContext& context = *m_context;
  std::string warning;
  // The first failing check sets the warning and keeps the button disabled; a connection error
  // only warns and does not block.
  bool blocked = true;
  if (!context.db_configured) {
    warning = "⚠ Database not configured: missing " + (context.db_missing_fields.empty()
                                                           ? std::string("db settings")
                                                           : util::join(context.db_missing_fields, ", "));
  } else if (schemas().empty()) {
    warning = "⚠ Schemas are required. Fill 'Schemas' or set 'database.import_schemas' in config.";
  } else if (context.ssot_has_data && !m_confirm->checked()) {
    warning = "⚠ SSOT already exists. Enable 'Confirm overwrite' to run import.";
  } else {
    blocked = false;
    if (context.db_connection_error) {
      warning = "⚠ Connection check failed. Import may fail at runtime: " + *context.db_connection_error;
    }
  }
  set_message(*m_warning, warning);
  // The button is also disabled while a job runs.
  m_run->set_disabled(blocked || m_job.running());
}

void ImportScreen::run_import() {
  // Enter reaches this even when the button is disabled, so the checks are repeated here.
  if (!m_context || !m_schemas || m_job.running()) return;
  refresh_guards();
  set_message(*m_error, "");
  const ImportContext& context = *m_context;
  if (!context.db_configured) {
    const std::string fields = util::join(context.db_missing_fields, ", ");
    set_message(*m_error, "✗ Error: DB config incomplete (missing: " + fields + ")");
    set_status_lines(*m_summary, {"✗ Error", "Reason: DB config incomplete", "Missing: " + fields},
                     STATUS_ERROR);
    return;
  }
  const std::vector<std::string> schema_list = schemas();
  if (schema_list.empty()) {
    set_message(*m_error, "✗ Error: Schemas are required for import");
    set_status_lines(*m_summary, {"✗ Error", "Reason: Schemas are required"}, STATUS_ERROR);
    return;
  }
  // No error message here: refresh_guards has already shown the overwrite warning.
  if (context.ssot_has_data && !m_confirm->checked()) return;

  save_params();
  const std::vector<std::string> ref_tables = util::parse_csv_list(std::string_view(m_ref_tables->value()));
  const std::vector<std::string> exclude_tables =
      util::parse_csv_list(std::string_view(m_exclude_tables->value()));
  const bool confirm = m_confirm->checked();
  // reset also forgets how much of the previous job's output was shown, so this job's lines start
  // from the top.
  m_tail->reset("[ Running... ]");
  m_progress->set(0, 1, "queued");
  set_status_lines(*m_summary, {}, {});

  auto text_array = [](const std::vector<std::string>& items) {
    util::JsonArray array;
    for (const std::string& item : items) array.emplace_back(item);
    return array;
  };
  util::JsonObject meta;
  meta.set("screen", std::string(shell::SCREEN_ID_IMPORT));
  meta.set("action", "import");
  meta.set("schemas", text_array(schema_list));
  meta.set("ref_tables", text_array(ref_tables));
  meta.set("exclude_tables", text_array(exclude_tables));
  meta.set("confirm_overwrite", confirm);
  const fs::path root = m_paths.project_root;
  // The job function captures copies, as it runs on the worker thread, and touches no widgets.
  const bool started = m_job.start(
      "import", std::move(meta),
      [root, schema_list, ref_tables, exclude_tables, confirm](jobs::JobEventSink& sink) {
        return run_import_job(root, sink, schema_list, ref_tables, exclude_tables, confirm);
      },
      [this](const jobs::JobState& state) {
        // Runs on the interface thread; the pointers are checked because the form may have been
        // recomposed.
        if (m_progress)
          m_progress->set(state.progress.current, state.progress.total, state.progress.stage_name);
        if (m_tail) m_tail->append_new_lines(state);
      },
      [this](const jobs::JobState& state) { finished(state); });
  // The button changes only when a job actually started.
  if (started) m_run->set_disabled(true);
}

void ImportScreen::finished(const jobs::JobState& state) {
  // On a short terminal the screen scrolls: bring the result into view.
  if (m_output_block) {
    // Asks each enclosing widget to scroll the output block into view.
    for (Widget* w = m_output_block->parent(); w != nullptr; w = w->parent())
      w->reveal(m_output_block->rect());
  }
  m_job_ran = true;
  if (m_tail) m_tail->append_new_lines(state);
  if (m_progress) m_progress->set(1, 1, "done");
  if (state.result && m_summary) {
    const jobs::JobResult& result = *state.result;
    const std::string fallback = m_context ? m_context->ssot_data_dir.string() : "unknown";
    if (result.status == jobs::JobStatus::success) {
      // A successful job without output lines gets this message instead of an empty tail.
      if (m_tail && m_tail->lines().empty()) m_tail->reset("Import completed. No output messages.");
      set_status_lines(*m_summary, import_summary_lines(result, fallback), STATUS_OK);
    } else {
      for (std::size_t i = 0; m_tail && i < result.errors.size() && i < k_summary_error_limit; ++i) {
        m_tail->append("> error: " + result.errors[i]);
      }
      set_status_lines(*m_summary, import_summary_lines(result, fallback), STATUS_ERROR);
    }
  }
  // Recomputes the guards, then reloads the context so ssot_has_data and the connection state
  // reflect the store the import just wrote.
  refresh_guards();
  load_context(true);
}

void ImportScreen::open_logs() {
  // Does nothing until the context has loaded.
  if (m_context) m_job.open_logs();
}

void ImportScreen::validate() {
  if (m_context) shell().navigate(shell::SCREEN_ID_VALIDATE);
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

ScreenModule create_import_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  // The paths are resolved once; each screen the factory creates gets its own copy.
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_IMPORT), "Import", std::string(screens::IMPORT_HELP_TEXT),
          [paths] { return std::make_unique<screens::ImportScreen>(paths); }};
}

}  // namespace korvel::tui::shell
