/*
 * Builds and drives the XLSX screen. On mount, build_xlsx_context runs in the background to read
 * defaults and configuration, and once the context arrives compose rebuilds the form, preferring
 * values remembered in the screen's saved parameters over configured ones. Each change of target,
 * path or mode saves those parameters again. Generate checks the output path, then starts
 * run_xlsx_job through ScreenJob, streaming output into the tail and turning the final JobResult
 * into a summary. Open output dir opens the directory of the last workbook the job reported, or
 * else of the path shown.
 */
#include "korvel/tui/screens/xlsx/xlsx_screen.hpp"

#include <system_error>

#include "korvel/storage/config.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/screen_helpers.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

constexpr std::size_t k_tail_lines = 80;
constexpr std::string_view k_skip_warning =
    "⚠ SSOT data directory is empty or missing. Populate step will be skipped.";

// Gives the position in VALID_XLSX_TARGETS, or -1 for anything else, including an empty string. It
// serves both to check stored or configured targets and as the select index: "yandex" gives 1.
int target_index(std::string_view value) {
  for (std::size_t i = 0; i < std::size(VALID_XLSX_TARGETS); ++i) {
    if (VALID_XLSX_TARGETS[i] == value) return static_cast<int>(i);
  }
  return -1;
}

// A missing key or a non-string value reads as empty, which each caller treats as "nothing
// remembered".
std::string text_param(const util::JsonObject& params, std::string_view key) {
  const util::Json* value = params.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// Any filesystem error counts as the directory not existing.
bool directory_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

XlsxContext build_xlsx_context(const fs::path& project_root) {
  XlsxContext context;
  // The default path is set before any check, so the uninitialised and config-error cases still
  // carry one.
  context.output_path = (project_root / ".korvel" / "output" / "schema.xlsx").string();
  // Without the project's korvel directory, the context only flags not_initialized, and compose
  // then shows that problem instead of the form.
  if (!directory_exists(storage::get_korvel_dir(project_root))) {
    context.state.not_initialized = true;
    return context;
  }
  try {
    const storage::KorvelToolConfig config = storage::load_config(project_root, false).config;
    // An unknown configured target is ignored, and the "google" default stays.
    if (target_index(config.target()) >= 0) context.target = config.target();
    context.output_path = support::resolve_path(project_root, config.effective_xlsx_path()).string();
    context.ssot_has_data =
        support::has_ssot_data(support::resolve_path(project_root, config.ssot().data_dir));
  } catch (const storage::ConfigError& error) {
    // The context keeps the defaults and anything set before the throw, and the message makes
    // compose show the problem instead of the form.
    context.state.config_error = error.what();
  }
  return context;
}

XlsxScreen::XlsxScreen(shell::ScreenPaths paths)
    : BaseScreen("XlsxScreen"), m_paths(std::move(paths)), m_job(*this, m_paths.logs_dir, "xlsx") {
  base_style_mut().height = Dimension::fraction(1);
  bind("enter", "Generate", [this] { run_generate(); });
  bind("o", "Open output dir", [this] { open_output_dir(); });
  // The first compose has no context yet, so it shows only the loading line.
  compose();
}

void XlsxScreen::on_mount() { load_context(); }

void XlsxScreen::load_context() {
  // A second mount while a load is pending starts no new load.
  if (m_loading) return;
  m_loading = true;
  const fs::path root = m_paths.project_root;
  // Only the root is captured by the background work, and the screen is touched only in the
  // completion callbacks. A failed load clears the flag and leaves the loading line, so a later
  // mount tries again.
  run_in_background<XlsxContext>([root] { return build_xlsx_context(root); },
                                 [this](XlsxContext context) {
                                   m_loading = false;
                                   m_context = std::move(context);
                                   // An unmounted screen only stores the context; the form is
                                   // rebuilt when a later load completes while the screen is
                                   // mounted.
                                   if (is_mounted()) compose();
                                 },
                                 [this](std::exception_ptr) { m_loading = false; });
}

std::string XlsxScreen::target() const {
  // Before the form exists, and for any value outside the list, the job gets "google".
  if (m_target == nullptr) return "google";
  return target_index(m_target->value()) >= 0 ? m_target->value() : std::string("google");
}

std::string XlsxScreen::mode() const {
  // Only the two known mode strings pass. Anything else, or no select yet, means template-only.
  if (m_mode != nullptr && (m_mode->value() == MODE_TEMPLATE || m_mode->value() == MODE_TEMPLATE_POPULATE)) {
    return m_mode->value();
  }
  return std::string(MODE_TEMPLATE);
}

fs::path XlsxScreen::output_path() const {
  if (m_output == nullptr) return {};
  // The text is stripped and resolved against the project root, so a relative entry such as
  // "out/a.xlsx" lands under it. A missing field gives an empty path.
  return support::resolve_path(m_paths.project_root, fs::path(util::py_strip(m_output->value())));
}

void XlsxScreen::compose() {
  // Every widget pointer is cleared along with the children, so the methods that check for null do
  // nothing while the loading line or a problem is shown.
  clear_children();
  m_target = m_mode = nullptr;
  m_output = nullptr;
  m_warning = m_error = m_summary = nullptr;
  m_generate = m_open_dir = nullptr;
  m_tail = nullptr;
  add_screen_title(*this, "XLSX");
  if (!m_context) {
    compose_loading(*this, "Loading XLSX context...");
    return;
  }
  if (compose_context_problem(*this, m_context->state)) return;
  const XlsxContext& context = *m_context;
  // Remembered parameters win over the context: the stored target, path and mode are used, and the
  // configured values fill in only where nothing usable was stored.
  const util::JsonObject params = support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_XLSX);

  Container& form = add_block(*this, " Generate XLSX Template ");
  add_field_label(form, "Target");
  // A valid remembered target wins. Otherwise the configured one is used, and max(0, …) falls back
  // to the first entry when that is unknown.
  const int stored_target = target_index(text_param(params, "target"));
  m_target = &form.emplace<CompactSelect>(
      std::vector<std::string>(std::begin(VALID_XLSX_TARGETS), std::end(VALID_XLSX_TARGETS)),
      stored_target >= 0 ? stored_target : std::max(0, target_index(context.target)));
  m_target->set_id("xlsx-target");
  add_field_label(form, "XLSX file path");
  const std::string stored_path = util::py_strip(text_param(params, "output_path"));
  m_output = &add_input(form, "xlsx-output", stored_path.empty() ? context.output_path : stored_path);
  add_field_label(form, "Mode");
  // Only a remembered "template" selects template-only (index 0). No remembered mode, or any other
  // value, selects template+populate (index 1).
  const std::string stored_mode = text_param(params, "mode");
  m_mode = &form.emplace<CompactSelect>(
      std::vector<std::string>{std::string(MODE_TEMPLATE), std::string(MODE_TEMPLATE_POPULATE)},
      stored_mode == MODE_TEMPLATE ? 0 : 1);
  m_mode->set_id("xlsx-mode");
  m_warning = &add_line(form, "", {"status-warn"});
  m_warning->set_id("xlsx-warning");
  m_warning->set_inline_style("margin-top: 1");
  set_status_lines(*m_warning, {}, STATUS_WARN);
  m_error = &add_line(form, "", {"status-error"});
  m_error->set_id("xlsx-error");
  m_error->set_inline_style("margin-top: 1");
  set_status_lines(*m_error, {}, STATUS_ERROR);
  Container& buttons = add_button_row(form);
  m_generate =
      &add_button(buttons, "Generate", "xlsx-generate", ButtonVariant::primary, [this] { run_generate(); });
  // A job still running from before this compose keeps the button disabled and, further down, puts
  // the running marker in the tail.
  set_button_disabled(*m_generate, m_job.running());
  m_open_dir = &add_button(buttons, "Open output dir", "xlsx-open-dir", ButtonVariant::secondary,
                           [this] { open_output_dir(); });
  // The directory of the path shown, which may be a remembered one rather than the configured one.
  set_button_disabled(*m_open_dir, !directory_exists(output_path().parent_path()));

  Container& output = add_block(*this, " Output ", "height: 1fr; min-height: 6");
  m_tail = &output.emplace<OutputTail>("xlsx-output-tail", k_tail_lines);
  m_tail->set_inline_style("height: 1fr; min-height: 2");
  if (m_job.running()) m_tail->reset("[ Running... ]");
  m_summary = &add_line(output, "", {"text-muted"});
  m_summary->set_id("xlsx-summary");
  m_summary->set_inline_style("margin-top: 1");
  set_status_lines(*m_summary, {}, TEXT_MUTED);

  // save_params reads the output field and both selects, so the handlers are attached only once
  // all three exist.
  m_target->set_on_change([this](int) { save_params(); });
  m_output->set_on_change([this](const std::string&) {
    save_params();
    refresh_open_dir();
  });
  m_mode->set_on_change([this](int) {
    save_params();
    refresh_warning();
  });
  focus_if_unfocused(m_generate);
  // Same condition as refresh_warning, applied directly because the context is known here.
  if (!context.ssot_has_data && mode() == MODE_TEMPLATE_POPULATE)
    set_status_lines(*m_warning, {std::string(k_skip_warning)}, STATUS_WARN);
}

void XlsxScreen::refresh_warning() {
  if (m_warning == nullptr) return;
  std::string text;
  if (!m_context) {
    text = "Context is loading...";
  } else if (mode() == MODE_TEMPLATE_POPULATE && !m_context->ssot_has_data) {
    text = k_skip_warning;
  }
  set_status_lines(*m_warning, text.empty() ? std::vector<std::string>{} : std::vector<std::string>{text},
                   STATUS_WARN);
}

void XlsxScreen::refresh_open_dir() {
  if (m_open_dir != nullptr) set_button_disabled(*m_open_dir, !directory_exists(output_path().parent_path()));
}

void XlsxScreen::save_params() {
  // Nothing is saved before the form exists; compose creates the target, path and mode widgets
  // together.
  if (m_target == nullptr) return;
  util::JsonObject params;
  params.set("target", util::Json(target()));
  // The path is saved as typed (only stripped), not resolved, so a relative path stays relative
  // next time.
  params.set("output_path", util::Json(util::py_strip(m_output->value())));
  params.set("mode", util::Json(mode()));
  try {
    support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_XLSX, std::move(params));
  } catch (const std::exception& error) {
    // The choices stay on screen; they are only not remembered for the next start.
    util::log_best_effort("XLSX screen parameters not saved", "tui.xlsx.save_params",
                          m_paths.project_root.string(), error);
  }
}

void XlsxScreen::run_generate() {
  // Generate is ignored before the context arrives, while a job runs, or when no form is shown.
  // This guard matters because Enter is bound as well as the button.
  if (!m_context || m_job.running() || m_generate == nullptr) return;
  const fs::path path = output_path();
  // A bad path puts its reason in both the error line and the summary and starts no job.
  if (const std::optional<std::string> reason = validate_output_path(path)) {
    set_status_lines(*m_error,
                     {"✗ Error: Cannot write to output path", "  Path: " + path.string(),
                      "  Reason: " + *reason, "  Please check directory permissions and disk space."},
                     STATUS_ERROR);
    set_status_lines(*m_summary, {"✗ Error", "Output path: " + path.string(), "Reason: " + *reason},
                     STATUS_ERROR);
    return;
  }
  set_status_lines(*m_error, {}, STATUS_ERROR);
  // Parameters are also saved on each run, so the values a run used are the ones remembered.
  save_params();
  m_tail->reset("[ Running... ]");
  set_status_lines(*m_summary, {}, TEXT_MUTED);
  set_button_disabled(*m_generate, true);
  scroll_screen_to_end(*this);
  // The values are copied into the job closure, so edits to the form after the start do not reach
  // a running job.
  const std::string target_name = target();
  const std::string mode_name = mode();
  util::JsonObject meta;
  meta.set("screen", util::Json("xlsx"));
  meta.set("action", util::Json("generate"));
  meta.set("target", util::Json(target_name));
  meta.set("mode", util::Json(mode_name));
  meta.set("output_path", util::Json(path.string()));
  const fs::path root = m_paths.project_root;
  m_job.start(
      "xlsx", std::move(meta),
      [target_name, path, mode_name, root](jobs::JobEventSink& sink) {
        return run_xlsx_job(target_name, path, mode_name, root, sink);
      },
      [this](const jobs::JobState& state) {
        // The tail is gone when the form has been replaced by the loading line or a problem; new
        // output is then dropped.
        if (m_tail != nullptr) m_tail->append_new_lines(state, true);
      },
      [this](const jobs::JobState& state) { job_finished(state); });
}

void XlsxScreen::job_finished(const jobs::JobState& state) {
  // Without a tail, the form has been replaced, and the result is not shown.
  if (m_tail == nullptr) return;
  m_tail->append_new_lines(state, true);
  set_button_disabled(*m_generate, false);
  // The button lost the focus while it was disabled: Enter generates again.
  focus_if_unfocused(m_generate);
  scroll_screen_to_end(*this);
  jobs::JobResult result;
  // A finished job without a result is shown as a failure with no details.
  if (state.result) {
    result = *state.result;
  } else {
    result.status = jobs::JobStatus::failure;
  }
  const std::string path = detail_text(result, "output_path", "");
  // Both success and failure results carry output_path, so even a failed run moves Open output dir
  // to its path.
  if (!path.empty()) m_last_output_path = fs::path(path);
  refresh_open_dir();
  const std::string mode_name = detail_text(result, "mode", MODE_TEMPLATE);
  if (result.status != jobs::JobStatus::success) {
    // When the result has no path, the summary shows the form's current path instead.
    set_status_lines(*m_summary,
                     {"✗ Error", "Output path: " + (path.empty() ? output_path().string() : path),
                      "Error: " + first_error(result)},
                     STATUS_ERROR);
    return;
  }
  // The job adds a warning only for a skipped populate, so any warning is summarised that way.
  if (!result.warnings.empty()) {
    set_status_lines(*m_summary, {"⚠ Warnings", "Output: " + path, "Mode: " + mode_name, "Populate: skipped"},
                     STATUS_WARN);
    return;
  }
  std::vector<std::string> lines = {"✓ Success", "Output: " + path, "Mode: " + mode_name};
  // In template mode the summary stops at the mode line. With template+populate and three
  // non-empty store files, it ends with "Sheets populated: 3".
  if (mode_name == MODE_TEMPLATE_POPULATE) {
    const util::Json* skipped = result.details.find("populate_skipped");
    if (skipped != nullptr && skipped->is_bool() && skipped->as_bool()) {
      lines.emplace_back("Populate: skipped");
    } else {
      lines.push_back("Sheets populated: " + std::to_string(detail_count(result, "populated_sheets", 0)));
    }
  }
  set_status_lines(*m_summary, lines, STATUS_OK);
}

void XlsxScreen::open_output_dir() {
  if (!m_context || m_error == nullptr) return;
  set_status_lines(*m_error, {}, STATUS_ERROR);
  // The directory of the last reported workbook wins over the path typed since: after
  // /p/out/a.xlsx was written and /q/b.xlsx was typed, /p/out is opened.
  const fs::path dir = (m_last_output_path ? *m_last_output_path : output_path()).parent_path();
  if (!directory_exists(dir)) {
    set_status_lines(*m_error, {"✗ Output directory not found: " + dir.string()}, STATUS_ERROR);
    return;
  }
  if (const std::optional<std::string> error = open_dir(dir)) {
    set_status_lines(*m_error, {"✗ Failed to open output dir: " + *error}, STATUS_ERROR);
    return;
  }
  m_tail->append("> Opened output dir: " + dir.string());
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

ScreenModule create_xlsx_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  // The paths are resolved once here and copied into the factory, so every screen it makes shares
  // them.
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_XLSX), "XLSX", std::string(screens::XLSX_HELP_TEXT),
          [paths] { return std::make_unique<screens::XlsxScreen>(paths); }};
}

}  // namespace korvel::tui::shell
