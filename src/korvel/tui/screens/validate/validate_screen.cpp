/*
 * Runs the Validate screen: a background task loads the store path and database settings, the user
 * picks the SSOT or DB target, the choice is saved in the project's screen parameters, and one
 * validation job runs at a time. The first mount loads the context; later visits only call ready,
 * which restores the saved target and sets the progress row to idle unless a job is running.
 * run_validate checks the chosen target's preconditions before starting the job. job_updated moves
 * the progress row and the tail, and job_finished fills the diagnostics list and the summary.
 * Another screen can ask for an SSOT run through run_screen_action, even before the context has
 * loaded.
 */
#include "korvel/tui/screens/validate/validate_screen.hpp"

#include <system_error>

#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/screens/logs/log_jobs.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/db_status.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// Given to the output tail as its line count when compose creates it.
constexpr std::size_t k_tail_lines = 120;
// Used as the missing list until a configuration is read, so an uninitialised project or a bad
// configuration reports all five fields.
constexpr std::string_view k_all_db_fields[] = {"host", "port", "database", "user", "password"};

// Changes ASCII letters only; for example "db" becomes "DB", and other bytes are left as they are.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// An empty list is shown as the general "db settings" text.
std::string missing_fields_text(const std::vector<std::string>& fields) {
  return fields.empty() ? std::string("db settings") : util::join(fields, ", ");
}

// A missing key, a value that is not an array, and items that are not strings are all skipped, so
// a result without details gives an empty list.
std::vector<std::string> json_lines(const util::JsonObject& details, std::string_view key) {
  std::vector<std::string> lines;
  const util::Json* value = details.find(key);
  if (value == nullptr || !value->is_array()) return lines;
  for (const util::Json& item : value->as_array()) {
    if (item.is_string()) lines.push_back(item.as_string());
  }
  return lines;
}

}  // namespace

// On a configuration error this returns before the store is checked, so ssot_has_data stays false
// and all five DB fields stay missing.
ValidateContext build_validate_context(const fs::path& project_root) {
  ValidateContext context;
  context.ssot_data_dir = project_root / ".korvel" / "data";
  context.db_missing_fields.assign(std::begin(k_all_db_fields), std::end(k_all_db_fields));
  std::error_code ec;
  if (!fs::is_directory(storage::get_korvel_dir(project_root), ec)) {
    context.state.not_initialized = true;
    return context;
  }
  storage::KorvelToolConfig config;
  try {
    config = storage::load_config(project_root, false).config;
  } catch (const storage::ConfigError& error) {
    context.state.config_error = error.what();
    return context;
  }
  context.ssot_data_dir = support::resolve_path(project_root, config.ssot().data_dir);
  context.ssot_has_data = support::has_ssot_data(context.ssot_data_dir);
  context.db_missing_fields = support::missing_db_fields(config.db());
  context.db_configured = context.db_missing_fields.empty();
  return context;
}

ValidateScreen::ValidateScreen(shell::ScreenPaths paths)
    : BaseScreen("ValidateScreen"), m_paths(std::move(paths)), m_job(*this, m_paths.logs_dir, "validate") {
  base_style_mut().height = Dimension::fraction(1);
  bind("enter", "Run validate", [this] { run_validate(); });
  bind("o", "Open logs", [this] { open_logs(); });
  compose();
}

// After the first load the context is kept; later visits do not build it again and only call
// ready.
void ValidateScreen::on_mount() {
  if (!m_context) {
    load_context();
  } else {
    ready();
  }
}

// m_run_when_ready holds a run asked for before the context existed; std::exchange clears it, so
// that run starts once, after compose and ready. When the screen is not mounted, the callback
// returns before that point and the flag stays set.
void ValidateScreen::load_context() {
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  run_in_background<ValidateContext>([root] { return build_validate_context(root); },
                                     [this](ValidateContext context) {
                                       m_loading = false;
                                       m_context = std::move(context);
                                       if (!is_mounted()) return;
                                       compose();
                                       ready();
                                       if (std::exchange(m_run_when_ready, false))
                                         run_screen_action("run_validate_ssot");
                                     },
                                     [this](std::exception_ptr) { m_loading = false; });
}

// Index 1 is "DB" in the order compose gives the choices; a screen without the choice (still
// loading, or a context problem) uses SSOT.
std::string_view ValidateScreen::target() const {
  return m_target != nullptr && m_target->selected() == 1 ? TARGET_DB : TARGET_SSOT;
}

// As on the Sync screen, all pointers are nulled before the widgets are built again, and they stay
// null on the loading and context-problem paths.
void ValidateScreen::compose() {
  clear_children();
  m_target = nullptr;
  m_note = m_error = m_summary = m_diagnostics = nullptr;
  m_run = m_open_logs = nullptr;
  m_tail = nullptr;
  m_progress = nullptr;
  m_diagnostics_scroll = nullptr;
  add_screen_title(*this, "Validate");
  if (!m_context) {
    compose_loading(*this, "Loading validate context...");
    return;
  }
  if (compose_context_problem(*this, m_context->state)) return;

  Container& form = add_block(*this, " Validation target ");
  // The choice and the buttons share a row: the diagnostics get the rows that saves.
  auto& top = form.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  top.set_inline_style("height: auto");
  auto& choice = top.emplace<Container>(LayoutDirection::vertical, "Vertical");
  choice.set_inline_style("width: 32; height: auto");
  add_field_label(choice, "Target");
  m_target = &choice.emplace<RadioSet>(std::vector<std::string>{"SSOT", "DB"}, LayoutDirection::horizontal);
  m_target->set_id("validate-target");
  m_target->set_inline_style("width: 30; height: 1; border: none");
  m_target->set_on_change([this](int) { target_changed(); });
  auto& buttons = top.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  buttons.set_inline_style("height: auto; width: 1fr; align-horizontal: right");
  m_run = &add_button(buttons, "Run validate", "validate-run", ButtonVariant::primary,
                      [this] { run_validate(); });
  m_open_logs = &add_button(buttons, "Open logs", "validate-open-logs", ButtonVariant::secondary,
                            [this] { open_logs(); });
  // Enabled when any earlier job has an id, so the logs stay reachable after a compose.
  set_button_disabled(*m_open_logs, !m_job.last_job_id());
  m_note = &add_line(form, "", {"text-muted"});
  m_note->set_id("validate-target-note");
  m_error = &add_line(form, "", {"status-error"});
  m_error->set_id("validate-error");
  set_status_lines(*m_error, {}, STATUS_ERROR);

  Container& output = add_block(*this, " Output ", "height: 1fr; min-height: 14");
  m_tail = &output.emplace<OutputTail>("validate-output-tail", k_tail_lines);
  m_tail->set_inline_style("height: 4; min-height: 3; max-height: 6");
  m_progress = &output.emplace<JobProgressRow>("validate-progress");
  m_summary = &add_line(output, "");
  m_summary->set_id("validate-summary");
  m_summary->set_inline_style("margin-top: 1");
  set_status_lines(*m_summary, {});
  add_line(output, "Diagnostics", {"text-muted"}).set_inline_style("margin-top: 1");
  m_diagnostics_scroll = &output.emplace<ScrollView>();
  m_diagnostics_scroll->set_inline_style("height: 1fr; min-height: 3");
  m_diagnostics = &add_line(*m_diagnostics_scroll, "No diagnostics yet.", {"text-muted"});
  m_diagnostics->set_id("validate-diagnostics");
}

// The saved target is not applied while a job runs, so a running job's selection is left as it is.
// The stored value is stripped and lowercased, so " DB " selects DB; anything else, or no value,
// selects SSOT.
void ValidateScreen::ready() {
  if (m_target == nullptr) return;
  if (!m_job.running()) {
    const util::JsonObject params =
        support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_VALIDATE);
    const util::Json* stored = params.find("target");
    const std::string value = stored != nullptr && stored->is_string()
                                  ? util::py_lower(util::py_strip(stored->as_string()))
                                  : "ssot";
    m_target->set_selected(value == TARGET_DB ? 1 : 0);
    m_progress->set(0, 1, "idle");
  }
  refresh_note();
  focus_if_unfocused(m_target);
}

// Each change is saved at once, so the next start opens with this choice.
void ValidateScreen::target_changed() {
  refresh_note();
  save_params();
}

// Also clears the error line, so an error about one target goes away on a switch to the other.
void ValidateScreen::refresh_note() {
  if (m_note == nullptr || !m_context) return;
  const ValidateContext& context = *m_context;
  std::string note;
  if (target() == TARGET_DB) {
    note = context.db_configured
               ? "DB target uses [database] settings from .korvel/config.toml."
               : "DB config incomplete: missing " + missing_fields_text(context.db_missing_fields) + ".";
  } else {
    note = context.ssot_has_data
               ? "SSOT data dir: " + context.ssot_data_dir.string()
               : "SSOT data not found in " + context.ssot_data_dir.string() + ". Run sync before validate.";
  }
  m_note->set_text(Text(std::move(note)));
  set_status_lines(*m_error, {}, STATUS_ERROR);
}

void ValidateScreen::save_params() {
  util::JsonObject params;
  params.set("target", util::Json(target()));
  try {
    support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_VALIDATE, std::move(params));
  } catch (const std::exception& error) {
    // The choice stays on screen; it is only not remembered for the next start.
    util::log_best_effort("Validate screen parameters not saved", "tui.validate.save_params",
                          m_paths.project_root.string(), error);
  }
}

void ValidateScreen::show_error(const std::vector<std::string>& error_lines,
                                const std::vector<std::string>& summary_lines) {
  set_status_lines(*m_error, error_lines, STATUS_ERROR);
  set_status_lines(*m_summary, summary_lines, STATUS_ERROR);
}

// Returns true for the two actions it knows and false for anything else. "run_validate_ssot"
// switches to SSOT, and saves that, only when no job runs; before the context exists it only marks
// the run for later.
bool ValidateScreen::run_screen_action(std::string_view action) {
  if (action == "run_validate") {
    run_validate();
    return true;
  }
  if (action == "run_validate_ssot") {
    if (!m_context) {
      m_run_when_ready = true;
      return true;
    }
    if (m_target != nullptr && !m_job.running() && m_target->selected() != 0) {
      m_target->set_selected(0);
      target_changed();
    }
    run_validate();
    return true;
  }
  return false;
}

// The checks go in this order: a running job does nothing, then a missing context shows a message
// (only when the error label exists), then a screen without the choice does nothing.
void ValidateScreen::run_validate() {
  if (m_job.running()) return;
  if (!m_context) {
    if (m_error != nullptr)
      set_status_lines(*m_error, {"✗ Context is still loading. Try again in a moment."});
    return;
  }
  if (m_target == nullptr) return;  // not initialised, or the configuration is invalid
  const ValidateContext& context = *m_context;
  set_status_lines(*m_error, {}, STATUS_ERROR);
  // The target is saved before the checks, so a run that fails its checks still remembers the
  // choice.
  save_params();
  const std::string target_name(target());
  // Uses the flags from when the context loaded; the directory is not checked again here.
  if (target_name == TARGET_SSOT && !context.ssot_has_data) {
    const std::string dir = context.ssot_data_dir.string();
    show_error({"✗ Error: SSOT data not found", "  Path: " + dir, "  Run sync before validation."},
               {"✗ Error", "Reason: SSOT data not found.", "Run sync first."});
    return;
  }
  if (target_name == TARGET_DB && !context.db_configured) {
    const std::string fields = missing_fields_text(context.db_missing_fields);
    show_error({"✗ Error: DB config incomplete (missing: " + fields + ")"},
               {"✗ Error", "Reason: DB config incomplete.", "Missing: " + fields});
    return;
  }

  // The tail, progress row, summary and diagnostics are reset before the job starts, so nothing
  // from the previous run stays on screen.
  m_tail->reset("[ Running... ]");
  m_progress->set(0, 1, "queued");
  set_status_lines(*m_summary, {});
  set_status_lines(*m_diagnostics, {"No diagnostics."}, TEXT_MUTED);
  set_button_disabled(*m_open_logs, true);
  set_button_disabled(*m_run, true);
  scroll_screen_to_end(*this);
  util::JsonObject meta;
  meta.set("screen", util::Json("validate"));
  meta.set("action", util::Json("validate"));
  meta.set("target", util::Json(target_name));
  const fs::path root = m_paths.project_root;
  // target_name is copied into the job, so changing the choice during the run does not change the
  // run.
  m_job.start(
      "validate", std::move(meta),
      [target_name, root](jobs::JobEventSink& sink) { return run_validate_job(target_name, root, sink); },
      [this](const jobs::JobState& state) { job_updated(state); },
      [this](const jobs::JobState& state) { job_finished(state); });
}

// The progress row moves only while the state reports running; job_finished sets it to "done".
void ValidateScreen::job_updated(const jobs::JobState& state) {
  if (m_tail == nullptr) return;
  if (state.status == jobs::JobStatus::running) {
    m_progress->set(state.progress.current, state.progress.total, state.progress.stage_name);
  }
  m_tail->append_new_lines(state);
}

// A state without a result counts as a failure with empty details. The counts then fall back to
// the list sizes, 0, and the target falls back to the current choice.
void ValidateScreen::job_finished(const jobs::JobState& state) {
  if (m_tail == nullptr) return;
  m_tail->append_new_lines(state);
  set_button_disabled(*m_run, false);
  set_button_disabled(*m_open_logs, false);
  focus_if_unfocused(m_target);
  m_progress->set(1, 1, "done");
  jobs::JobResult result;
  if (state.result) {
    result = *state.result;
  } else {
    result.status = jobs::JobStatus::failure;
  }

  const std::vector<std::string> lines = json_lines(result.details, "diagnostics");
  if (lines.empty()) {
    set_status_lines(*m_diagnostics, {"No diagnostics."}, TEXT_MUTED);
  } else {
    Text text;
    // Each line is coloured by render_diagnostic_line and joined with newlines. TEXT_MUTED is
    // removed so that those colours show, and the view scrolls back to the first finding.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text.append("\n");
      text.append(render_diagnostic_line(lines[i]));
    }
    m_diagnostics->remove_class(TEXT_MUTED);
    m_diagnostics->set_text(std::move(text));
  }
  m_diagnostics_scroll->scroll_to(0);

  // The details are used first, the result's own values only as fallback. For example, a success
  // with warnings_count 3 gives "⚠ Validation passed with warnings", "Target: SSOT", "Errors: 0",
  // "Warnings: 3".
  const std::string target_name = detail_text(result, "target", target());
  const long long errors = detail_count(result, "errors_count", static_cast<long long>(result.errors.size()));
  const long long warnings =
      detail_count(result, "warnings_count", static_cast<long long>(result.warnings.size()));
  std::vector<std::string> summary;
  std::string_view status_class;
  if (result.status == jobs::JobStatus::failure) {
    summary.emplace_back("✗ Validation failed");
    status_class = STATUS_ERROR;
  } else if (warnings > 0) {
    summary.emplace_back("⚠ Validation passed with warnings");
    status_class = STATUS_WARN;
  } else {
    summary.emplace_back("✓ Validation passed");
    status_class = STATUS_OK;
  }
  summary.push_back("Target: " + upper(target_name));
  summary.push_back("Errors: " + std::to_string(errors));
  summary.push_back("Warnings: " + std::to_string(warnings));
  // Only the DB target reports its infos; for SSOT the line is left out.
  if (target_name == TARGET_DB)
    summary.push_back("Infos: " + std::to_string(detail_count(result, "infos_count", 0)));
  set_status_lines(*m_summary, summary, status_class);
  scroll_screen_to_end(*this);
}

void ValidateScreen::open_logs() { m_job.open_logs(); }

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

// The paths are resolved once and copied into the factory, so every screen it creates shares them.
ScreenModule create_validate_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_VALIDATE), "Validate", std::string(screens::VALIDATE_HELP_TEXT),
          [paths] { return std::make_unique<screens::ValidateScreen>(paths); }};
}

}  // namespace korvel::tui::shell
