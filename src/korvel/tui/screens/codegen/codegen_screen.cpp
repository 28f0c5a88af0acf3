/*
 * The Codegen screen loads its context off the interface thread, then builds a form whose output
 * directory and overwrite choice are kept in the screen's stored params. It disables Generate
 * while store data is missing or files already sit in the output directory, and runs
 * run_codegen_job through a ScreenJob. When the background load completes, it calls compose,
 * refresh_guards and take_focus in that order. compose destroys and rebuilds every widget and
 * resets the widget pointers, so the handlers test those pointers before use. A finished job's
 * result goes through codegen_summary into the output block.
 */
#include "korvel/tui/screens/codegen/codegen_screen.hpp"

#include <exception>

#include "korvel/tui/screens/block_style.hpp"
#include "korvel/tui/screens/output_block.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// Store data missing takes precedence over existing files, so at most one of these two warnings is
// shown by refresh_guards.
constexpr std::string_view k_no_ssot_warning = "⚠ SSOT data directory is empty or missing. Run sync first.";
constexpr std::string_view k_files_warning =
    "⚠ Output directory already contains files. Enable 'Overwrite existing files' to continue.";

// A message line takes no room while it is empty.
void set_message(Label& label, const std::string& text) {
  label.set_text(Text(text));
  label.set_inline_style(text.empty() ? "display: none" : "display: block");
}

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// A missing key, a value that is not an array, or items that are not strings yield no entries, so
// a malformed result gives an empty list instead of an error.
std::vector<std::string> detail_list(const jobs::JobResult& result, std::string_view key) {
  std::vector<std::string> items;
  const util::Json* value = result.details.find(key);
  if (!value || !value->is_array()) return items;
  for (const util::Json& item : value->as_array()) {
    if (item.is_string()) items.push_back(item.as_string());
  }
  return items;
}

// "Title:", then the first `limit` items as "- item", then "- ... (n more)" when shortened.
void append_list(std::vector<std::string>& lines, std::string title, const std::vector<std::string>& items,
                 std::size_t limit) {
  // An empty list adds nothing, not even the blank separator or the title. With 13 items and limit
  // 10 it adds a blank line, the title, ten "- item" lines and "- ... (3 more)".
  if (items.empty()) return;
  lines.emplace_back();
  lines.push_back(std::move(title));
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) lines.push_back("- " + items[i]);
  if (items.size() > limit) lines.push_back("- ... (" + std::to_string(items.size() - limit) + " more)");
}

}  // namespace

// A failed job shows only the status, the directory and its first error. A successful one shows
// counts, the overwrite flag, the directory and then up to three shortened lists. The directory
// comes from the "output_dir" detail, else from `output_dir`.
CodegenSummary codegen_summary(const jobs::JobResult& result, const std::string& output_dir) {
  const std::string dir = detail_text(result, "output_dir", output_dir);
  CodegenSummary summary;
  if (result.status != jobs::JobStatus::success) {
    summary.lines = {"✗ Error", "Output dir: " + dir};
    if (!result.errors.empty()) summary.lines.push_back("Error: " + result.errors.front());
    summary.status_class = STATUS_ERROR;
    return summary;
  }
  const util::Json* overwrite = result.details.find("overwrite");
  const std::vector<std::string> created = detail_list(result, "created_files");
  const std::vector<std::string> skipped = detail_list(result, "skipped_files");
  // Any warning turns both the headline and the status class to the warning form, although the job
  // succeeded.
  const bool warned = !result.warnings.empty();
  // Counts read 0 when their detail is missing or not an integer, and overwrite reads "yes" only
  // for a boolean true detail.
  summary.lines = {warned ? "⚠ Success (with warnings)" : "✓ Success",
                   "Files created: " + std::to_string(detail_count(result, "created_count", 0)),
                   "Files skipped: " + std::to_string(detail_count(result, "skipped_count", 0)),
                   "Overwrite existing: " + yes_no(overwrite && overwrite->is_bool() && overwrite->as_bool()),
                   "Output dir: " + dir};
  append_list(summary.lines, "Generated files:", created, SUMMARY_FILE_LIMIT);
  append_list(summary.lines, "Skipped files:", skipped, SUMMARY_SKIPPED_LIMIT);
  append_list(summary.lines, "Warnings:", result.warnings, SUMMARY_WARNING_LIMIT);
  summary.status_class = warned ? STATUS_WARN : STATUS_OK;
  return summary;
}

// m_job reads m_paths.logs_dir after the move. This works because m_paths is declared before m_job
// and so is initialized first. Enter and the Generate button both lead to run_generate.
CodegenScreen::CodegenScreen(shell::ScreenPaths paths)
    : BaseScreen("CodegenScreen"), m_paths(std::move(paths)), m_job(*this, m_paths.logs_dir, "codegen") {
  bind("enter", "Generate", [this] { run_generate(); });
  bind("o", "Open output dir", [this] { open_output_dir(); });
  // Holds the focus when no control does, so that its keys work as soon as it is shown.
  set_can_focus(true);
  base_style_mut().height = Dimension::fraction(1);
  // With no context yet, this first compose draws only the title and the loading panel.
  compose();
}

void CodegenScreen::take_focus() {
  if (!is_mounted()) return;
  // Focus goes to Generate only when it is enabled, and has_focus confirms it took. Otherwise the
  // screen takes focus so that its key bindings still work.
  if (m_generate && !m_generate->disabled() && (m_generate->focus(), m_generate->has_focus())) return;
  focus();
}

// Later mounts keep the loaded context and only re-check the guards, since the output directory
// may have gained or lost files while the screen was away.
void CodegenScreen::on_mount() {
  if (!m_context) {
    load_context();
  } else {
    refresh_guards();
    take_focus();
  }
}

void CodegenScreen::load_context() {
  // Blocks a second background load while one is pending.
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  run_in_background<CodegenContext>([root] { return build_codegen_context(root); },
                                    [this](CodegenContext context) {
                                      m_loading = false;
                                      m_context = std::move(context);
                                      compose();
                                      refresh_guards();
                                      take_focus();
                                    },
                                    [this](std::exception_ptr) { m_loading = false; });
}

void CodegenScreen::compose() {
  // clear_children destroys the widgets these pointers refer to, so each one is reset before
  // rebuilding.
  clear_children();
  m_output_block = nullptr;
  m_output = nullptr;
  m_overwrite = nullptr;
  m_warning = m_error = m_summary = nullptr;
  m_generate = m_open_folder = nullptr;
  m_summary_scroll = nullptr;
  add_screen_title(*this, "Codegen");
  if (!m_context) {
    compose_loading(*this, "Loading codegen context...");
    return;
  }
  // A missing project or configuration error replaces the form. The widget pointers stay null, so
  // refresh_guards and run_generate return early.
  if (compose_context_problem(*this, ContextState{m_context->not_initialized, m_context->config_error}))
    return;

  // A stored output_dir that is non-blank after stripping overrides the configured directory.
  // Overwrite stays off unless a boolean true was stored.
  const util::JsonObject params = support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_CODEGEN);
  std::string output_dir = m_context->output_dir.string();
  if (const util::Json* stored = params.find("output_dir"); stored && stored->is_string()) {
    std::string trimmed = util::py_strip(stored->as_string());
    if (!trimmed.empty()) output_dir = trimmed;
  }
  const util::Json* stored_overwrite = params.find("overwrite");
  const bool overwrite = stored_overwrite && stored_overwrite->is_bool() && stored_overwrite->as_bool();

  Container& form = add_block(*this, " Generate SQLAlchemy Models ");
  add_field_label(form, "Output directory");
  m_output = &add_input(form, "codegen-output-dir", output_dir);
  // Each edit saves the params, enables Open folder only when the typed path is an existing
  // directory, and re-checks the existing-files guard.
  m_output->set_on_change([this](const std::string&) {
    save_params();
    if (m_open_folder) m_open_folder->set_disabled(!fs::is_directory(typed_output_dir()));
    refresh_guards();
  });
  m_overwrite = &form.emplace<Checkbox>("Overwrite existing files", overwrite);
  m_overwrite->set_id("codegen-overwrite");
  m_overwrite->set_inline_style("margin-top: 1");
  m_overwrite->set_on_change([this](bool) {
    save_params();
    refresh_guards();
  });
  m_warning = &add_line(form, "", {STATUS_WARN});
  m_warning->set_id("codegen-warning");
  // Both message lines start hidden until there is something to say.
  set_message(*m_warning, "");
  m_error = &add_line(form, "", {STATUS_ERROR});
  m_error->set_id("codegen-error");
  set_message(*m_error, "");
  Container& actions = add_button_row(form);
  m_generate = &add_button(actions, "Generate models", "codegen-generate", ButtonVariant::primary,
                           [this] { run_generate(); });

  m_output_block = &emplace<OutputBlock>(4);
  m_output_block->set_border_title(" Output ");
  m_output_block->set_inline_style(std::string(k_block_style) + "; height: 1fr");
  m_summary_scroll = &m_output_block->emplace<ScrollView>();
  m_output_block->set_viewer(m_summary_scroll);
  m_summary_scroll->set_id("codegen-summary-scroll");
  m_summary_scroll->set_inline_style("height: 1fr; margin-top: 1");
  m_summary = &add_line(*m_summary_scroll, "No output yet.", {TEXT_MUTED});
  m_summary->set_id("codegen-summary");
  Container& buttons = add_button_row(*m_output_block);
  add_button(buttons, "Open logs", "codegen-open-logs", ButtonVariant::secondary, [this] { open_logs(); });
  m_open_folder = &add_button(buttons, "Open folder", "codegen-open-folder", ButtonVariant::secondary,
                              [this] { open_output_dir(); });
  m_open_folder->set_disabled(!fs::is_directory(m_context->output_dir));
}

fs::path CodegenScreen::typed_output_dir() const {
  // Before compose has built the input, this falls back to the configured directory, or to an
  // empty path when there is no context. Relative typed paths are resolved against the project
  // root.
  if (!m_output) return m_context ? m_context->output_dir : fs::path();
  return support::resolve_path(m_paths.project_root, fs::path(util::py_strip(m_output->value())));
}

void CodegenScreen::save_params() {
  // Does nothing until both controls exist, so the loading and problem states never replace stored
  // params.
  if (!m_output || !m_overwrite) return;
  util::JsonObject params;
  params.set("output_dir", util::py_strip(m_output->value()));
  params.set("overwrite", m_overwrite->checked());
  try {
    support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_CODEGEN, std::move(params));
  } catch (const std::exception&) {
    // The values stay on screen; a read-only project only loses them for the next start.
  }
}

// ssot_has_data was read once when the context loaded, so this warning can go stale; run_generate
// checks the disk again before starting.
void CodegenScreen::refresh_guards() {
  if (!m_context || !m_warning || !m_generate) return;
  std::string warning;
  bool blocked = false;
  if (!m_context->ssot_has_data) {
    warning = k_no_ssot_warning;
    blocked = true;
  } else if (!m_overwrite->checked() && has_output_files(typed_output_dir())) {
    warning = k_files_warning;
    blocked = true;
  }
  set_message(*m_warning, warning);
  // Stays disabled while a job runs, so a guard refresh during a run cannot re-enable the button.
  m_generate->set_disabled(blocked || m_job.running());
}

void CodegenScreen::show_summary(const std::vector<std::string>& lines, std::string_view status_class) {
  if (!m_summary) return;
  set_status_lines(*m_summary, lines, status_class);
  // Scrolls back to the top so that a new summary starts at its first line.
  if (m_summary_scroll) m_summary_scroll->scroll_to(0);
}

void CodegenScreen::show_error(const std::vector<std::string>& lines) {
  if (m_error) set_message(*m_error, util::join(lines, "\n"));
}

// The Enter binding reaches here even while the button is disabled, so the guards are repeated.
// The checks run in order: existing files without overwrite, writability, then store data. The
// first failure shows an error line and an error summary and starts nothing.
void CodegenScreen::run_generate() {
  if (!m_context || !m_output || m_job.running()) return;
  const fs::path dir = typed_output_dir();
  const bool overwrite = m_overwrite->checked();
  if (!overwrite && has_output_files(dir)) {
    show_error({"✗ Error: Output directory already contains files", "  Path: " + dir.string(),
                "  Enable 'Overwrite existing files' and run again."});
    show_summary(
        {"✗ Error", "Output dir: " + dir.string(), "Reason: Existing files found and overwrite=false."},
        STATUS_ERROR);
    return;
  }
  if (std::optional<std::string> reason = validate_output_dir(dir)) {
    show_error({"✗ Error: Cannot write to output directory", "  Path: " + dir.string(),
                "  Reason: " + *reason, "  Please check directory permissions and disk space."});
    show_summary({"✗ Error", "Output dir: " + dir.string(), "Reason: " + *reason}, STATUS_ERROR);
    return;
  }
  // Checks the store directory on disk now, instead of trusting the context's flag.
  if (!support::has_ssot_data(m_context->ssot_dir)) {
    show_error({"✗ Error: SSOT data not found", "  Path: " + m_context->ssot_dir.string(),
                "  Run sync before code generation."});
    show_summary({"✗ Error", "Reason: SSOT data not found.", "Run sync first."}, STATUS_ERROR);
    return;
  }
  // All checks passed: the previous error is cleared and the params are saved before the job
  // starts.
  show_error({});
  save_params();
  show_summary({"[ Running... ]"}, TEXT_MUTED);

  util::JsonObject meta;
  meta.set("screen", std::string(shell::SCREEN_ID_CODEGEN));
  meta.set("action", "gen_models");
  meta.set("output_dir", dir.string());
  meta.set("overwrite", overwrite);
  const fs::path root = m_paths.project_root;
  // The worker lambda captures only copies, not the screen. The finish handler records `dir` so
  // the summary and Open folder refer to the directory the job was given, even if the input
  // changes during the run.
  const bool started = m_job.start(
      "gen:models", std::move(meta),
      [root, dir, overwrite](jobs::JobEventSink& sink) {
        return run_codegen_job(root, dir, overwrite, sink);
      },
      {},
      [this, dir](const jobs::JobState& state) {
        m_last_output_dir = dir;
        finished(state);
      });
  // start returns false while a job is already running; finished re-enables the button.
  if (started) m_generate->set_disabled(true);
}

void CodegenScreen::finished(const jobs::JobState& state) {
  // On a short terminal the screen scrolls: bring the result into view.
  if (m_output_block) {
    // Asks every ancestor to reveal the output block, so any scrolling container on the way brings
    // it into view.
    for (Widget* w = m_output_block->parent(); w != nullptr; w = w->parent())
      w->reveal(m_output_block->rect());
  }
  if (m_generate) m_generate->set_disabled(false);
  // With no result in the state, the "[ Running... ]" line stays as it is.
  if (state.result) {
    const std::string fallback =
        m_last_output_dir ? m_last_output_dir->string() : typed_output_dir().string();
    CodegenSummary summary = codegen_summary(*state.result, fallback);
    show_summary(summary.lines, summary.status_class);
  }
  if (m_open_folder) m_open_folder->set_disabled(!fs::is_directory(typed_output_dir()));
  refresh_guards();
}

void CodegenScreen::open_output_dir() {
  if (!m_context) return;
  show_error({});
  // After a run, the last generated directory wins over the typed one.
  const fs::path dir = m_last_output_dir ? *m_last_output_dir : typed_output_dir();
  if (!fs::is_directory(dir)) {
    show_error({"✗ Output directory not found: " + dir.string()});
    return;
  }
  // open_dir returns text only when starting the opener failed.
  if (std::optional<std::string> failure = open_dir(dir)) {
    show_error({"✗ Failed to open output dir: " + *failure});
  }
}

void CodegenScreen::open_logs() {
  if (m_context) m_job.open_logs();
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

// Paths are resolved once, when the module is created, and copied into each screen the factory
// builds.
ScreenModule create_codegen_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_CODEGEN), "Codegen", std::string(screens::CODEGEN_HELP_TEXT),
          [paths] { return std::make_unique<screens::CodegenScreen>(paths); }};
}

}  // namespace korvel::tui::shell
