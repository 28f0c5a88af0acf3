/*
 * Shared pieces for screens that run jobs. Helpers add styled labels, blocks, button rows, buttons
 * and compact inputs, and draw placeholder panels for loading, uninitialized and
 * configuration-error states. A progress row and a bounded output tail follow a JobState.
 * ScreenJob starts a BackgroundJob whose callbacks go through the shell's task poster, reports
 * status and progress to the shell, and keeps the last job id for opening its log. The detail
 * readers return a fallback when a result detail is missing or of the wrong type.
 */
#include "korvel/tui/screens/common/job_screen.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

#include "korvel/tui/screens/block_style.hpp"
#include "korvel/tui/support/external_editor.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// Stage text longer than this many code points is cut and ends with an ellipsis.
constexpr std::size_t k_stage_limit = 96;
// Every class set_status_lines may apply; all of them are removed before the new one is added, so
// a label carries at most one.
constexpr std::string_view k_status_classes[] = {STATUS_OK, STATUS_WARN, STATUS_ERROR, TEXT_MUTED};

}  // namespace

// ---- Layout parts

Label& add_line(Widget& parent, std::string text, std::initializer_list<std::string_view> classes) {
  Label& label = parent.emplace<Label>(Text(std::move(text)));
  for (std::string_view name : classes) label.add_class(name);
  return label;
}

Label& add_screen_title(Widget& parent, std::string title) {
  return add_line(parent, std::move(title), {"panel-title", "screen-title"});
}

// An empty title sets no border title. The extra style is appended after the block style, so its
// declarations come later.
Container& add_block(Widget& parent, std::string border_title, std::string_view extra_style) {
  auto& box = parent.emplace<Container>(LayoutDirection::vertical, "Vertical");
  if (!border_title.empty()) box.set_border_title(std::move(border_title));
  std::string style(k_block_style);
  if (!extra_style.empty()) style += "; " + std::string(extra_style);
  box.set_inline_style(style);
  return box;
}

Container& add_button_row(Widget& parent) {
  auto& row = parent.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  row.set_inline_style("height: auto; margin-top: 1");
  return row;
}

Button& add_button(Container& row, std::string label, std::string id, ButtonVariant variant,
                   std::function<void()> on_press) {
  Button& button = row.emplace<Button>(std::move(label), variant, std::move(on_press));
  button.set_id(std::move(id));
  // Round like the variants' border, also while disabled (then drawn without its variant).
  button.set_inline_style("width: auto; margin-right: 1; border: round $border.default");
  return button;
}

// While disabled, each variant class is renamed to its "parked-" form, and on enabling it is
// renamed back. This drops the variant look without forgetting which variant the button had; a
// button with no variant class is left unchanged.
void set_button_disabled(Button& button, bool disabled) {
  button.set_disabled(disabled);
  for (std::string_view variant : {"button-primary", "button-secondary", "button-warning"}) {
    const std::string parked = "parked-" + std::string(variant);
    if (disabled && button.has_class(variant)) {
      button.remove_class(variant);
      button.add_class(parked);
    } else if (!disabled && button.has_class(parked)) {
      button.remove_class(parked);
      button.add_class(variant);
    }
  }
}

Label& add_field_label(Widget& parent, std::string text) {
  Label& label = add_line(parent, std::move(text), {"field-label", "text-muted"});
  label.set_inline_style("margin-top: 1");
  return label;
}

namespace {

constexpr std::string_view k_input_style = "width: 1fr; height: 1; border: none";

}  // namespace

CompactInput::CompactInput(std::string value, std::string placeholder)
    : TextInput(std::move(value), std::move(placeholder)) {
  set_inline_style(k_input_style);
}

// The whole inline style is rewritten on each change, so losing focus removes the selection
// background again.
void CompactInput::on_focus_changed(bool focused) {
  TextInput::on_focus_changed(focused);
  set_inline_style(std::string(k_input_style) + (focused ? "; background: $ui.selection.bg" : ""));
}

CompactSelect::CompactSelect(std::vector<std::string> options, int selected)
    : Select(std::move(options), selected) {
  set_inline_style(k_input_style);
}

void CompactSelect::on_focus_changed(bool focused) {
  Select::on_focus_changed(focused);
  set_inline_style(std::string(k_input_style) + (focused ? "; background: $ui.selection.bg" : ""));
}

CompactInput& add_input(Widget& parent, std::string id, std::string value, std::string placeholder) {
  CompactInput& input = parent.emplace<CompactInput>(std::move(value), std::move(placeholder));
  input.set_id(std::move(id));
  return input;
}

namespace {

Container& panel(Widget& parent) {
  auto& box = parent.emplace<Container>(LayoutDirection::vertical, "Vertical");
  box.add_class("panel");
  box.set_inline_style("height: auto; margin-top: 1");
  return box;
}

}  // namespace

void compose_loading(Widget& parent, std::string_view text) {
  add_line(panel(parent), std::string(text), {"text-muted"});
}

void compose_not_initialized(Widget& parent) {
  Container& box = panel(parent);
  add_line(box, "⚠ Project not initialized", {"status-warn"});
  add_line(box, "Run: korvel init", {"text-primary"});
  add_line(box, "Or run \"Initialize project\" from Command palette.", {"text-muted"});
}

void compose_config_error(Widget& parent, const std::string& message) {
  Container& box = add_block(parent);
  add_line(box, "✗ Configuration error", {"status-error"});
  add_line(box, message, {"text-muted"});
}

// An uninitialized project takes precedence over a configuration error. True tells the caller to
// stop composing the form.
bool compose_context_problem(Widget& parent, const ContextState& state) {
  if (state.not_initialized) {
    compose_not_initialized(parent);
    return true;
  }
  if (state.config_error) {
    compose_config_error(parent, *state.config_error);
    return true;
  }
  return false;
}

// Focuses only when nothing in the Ui holds focus, so it never takes focus from another widget. It
// returns false for a null widget or one without a Ui.
bool focus_if_unfocused(Widget* widget) {
  if (widget == nullptr) return false;
  Ui* ui = widget->ui();
  if (ui == nullptr || ui->focused() != nullptr) return false;
  return ui->focus(widget);
}

// Scrolls only the nearest ScrollView ancestor; the screen itself is not checked.
void scroll_screen_to_end(Widget& screen) {
  for (Widget* widget = screen.parent(); widget != nullptr; widget = widget->parent()) {
    if (auto* view = dynamic_cast<ScrollView*>(widget)) {
      view->scroll_to_end();
      return;
    }
  }
}

void set_status_lines(Label& label, const std::vector<std::string>& lines, std::string_view status_class) {
  // The status classes are swapped before the text is set. An empty status class leaves the label
  // with none of them.
  for (std::string_view name : k_status_classes) label.remove_class(name);
  if (!status_class.empty()) label.add_class(status_class);
  label.set_text(Text(util::join(lines, "\n")));
  // An empty message line takes no row, so that the form stays compact until there is something
  // to say.
  label.base_style_mut().display = !lines.empty();
}

// ---- Progress row

std::string progress_stage_text(std::string_view stage) {
  // Counts code points after stripping, not bytes. A 100-character stage keeps its first 95
  // characters plus "…", 96 in all.
  std::string text = util::py_strip(stage);
  const std::u32string chars = util::utf8_decode(text);
  if (chars.size() <= k_stage_limit) return text;
  std::string cut;
  for (std::size_t i = 0; i + 1 < k_stage_limit; ++i) util::append_utf8(cut, chars[i]);
  return cut + "…";
}

JobProgressRow::JobProgressRow(const std::string& id) : Container(LayoutDirection::vertical, "Vertical") {
  set_id(id);
  set_inline_style("height: 2");
  m_bar = &emplace<ProgressBar>(0.0);
  m_stage = &emplace<Label>(Text(""));
  m_stage->set_id(id + "-stage");
  m_stage->add_class("text-muted");
  m_stage->set_inline_style("height: 1");
  set(0, 1, "idle");
}

void JobProgressRow::set(std::int64_t current, std::int64_t total, std::string_view stage) {
  // The current value is clamped into zero to total, and a negative total counts as zero. For
  // example, current 7 with total 5 shows 5, and current -2 shows 0.
  m_bar->set_total(static_cast<double>(total));
  m_bar->set_progress(
      static_cast<double>(std::clamp<std::int64_t>(current, 0, std::max<std::int64_t>(total, 0))));
  m_stage_text = progress_stage_text(stage);
  m_stage->set_text(Text(m_stage_text));
}

// ---- Output tail

OutputTail::OutputTail(const std::string& id, std::size_t max_lines, std::string placeholder)
    : m_max_lines(std::max<std::size_t>(1, max_lines)) {
  // The tail itself carries `id` + "-scroll" and its inner label carries `id`.
  set_id(id + "-scroll");
  m_text = &emplace<Label>(Text(""));
  m_text->set_id(id);
  reset(std::move(placeholder));
}

// The single placeholder line resets the stream counters, so the next append_new_lines replays a
// state from its first line.
void OutputTail::reset(std::string text) {
  m_lines.assign(1, std::move(text));
  m_placeholder = true;
  m_stdout_seen = 0;
  m_stderr_seen = 0;
  show();
  scroll_to(0);
}

void OutputTail::append(std::string line) {
  // The first real line replaces the placeholder instead of following it.
  if (m_placeholder) {
    m_lines.clear();
    m_placeholder = false;
  }
  m_lines.push_back(std::move(line));
  // Only the last m_max_lines lines remain. With a limit of 3, adding a fourth line drops the
  // oldest.
  if (m_lines.size() > m_max_lines) {
    m_lines.erase(m_lines.begin(), m_lines.end() - static_cast<std::ptrdiff_t>(m_max_lines));
  }
  show();
  scroll_to_end();
}

// The counters record how many lines of each stream were already taken, so repeated calls with a
// growing state add only new lines. Within one call all new stdout lines come before the new
// stderr lines.
void OutputTail::append_new_lines(const jobs::JobState& state, bool skip_repeated_stderr) {
  for (; m_stdout_seen < state.stdout_lines.size(); ++m_stdout_seen) {
    append("> " + state.stdout_lines[m_stdout_seen]);
  }
  for (; m_stderr_seen < state.stderr_lines.size(); ++m_stderr_seen) {
    std::string line = "> " + state.stderr_lines[m_stderr_seen];
    // An stderr line already shown anywhere in the tail is skipped, but only once the placeholder
    // is gone.
    if (skip_repeated_stderr && !m_placeholder &&
        std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end())
      continue;
    append(std::move(line));
  }
}

void OutputTail::show() { m_text->set_text(Text(util::join(m_lines, "\n"))); }

// ---- The screen's job

void SharedJobSink::stdout(std::string line) {
  // One mutex serializes all three forwards, so concurrent callers never reach the wrapped sink at
  // the same time.
  std::lock_guard lock(m_mutex);
  m_sink.stdout(std::move(line));
}

void SharedJobSink::stderr(std::string line) {
  std::lock_guard lock(m_mutex);
  m_sink.stderr(std::move(line));
}

void SharedJobSink::progress(std::string stage_name, std::int64_t current, std::int64_t total) {
  std::lock_guard lock(m_mutex);
  m_sink.progress(std::move(stage_name), current, total);
}

ScreenJob::ScreenJob(shell::BaseScreen& screen, fs::path logs_dir, std::string job_name)
    : m_screen(screen), m_runner(std::move(logs_dir)), m_job_name(std::move(job_name)) {}

ScreenJob::~ScreenJob() {
  // The worker finishes its job (the program waits for it at exit); only its reports stop.
  if (m_job) m_job->abandon();
}

bool ScreenJob::start(std::string title, util::JsonObject meta, jobs::JobFunction job, StateHandler on_update,
                      StateHandler on_finished) {
  // Refuses while a job runs. A finished earlier job is abandoned so that its reports no longer
  // reach this screen.
  if (running()) return false;
  if (m_job) m_job->abandon();
  m_screen.shell().set_job_status("running", m_job_name);
  jobs::JobRunOptions options;
  options.meta = std::move(meta);
  jobs::BackgroundJob::Callbacks callbacks;
  callbacks.on_state_update = [this, on_update = std::move(on_update)](const jobs::JobState& state) {
    // Progress goes to the shell only while the job is running; the screen's own handler gets
    // every update.
    if (state.status == jobs::JobStatus::running) {
      m_screen.shell().set_job_progress(state.progress.percent(), m_job_name);
    }
    if (on_update) on_update(state);
  };
  callbacks.on_finished = [this, on_finished = std::move(on_finished)](const jobs::JobState& state,
                                                                       std::exception_ptr log_error) {
    // The job id is kept for open_logs. A log write error becomes an error notification, and
    // on_finished still runs after it.
    m_last_job_id = state.job_id;
    m_screen.shell().set_job_status(jobs::to_string(state.status), m_job_name);
    if (log_error) {
      try {
        std::rethrow_exception(log_error);
      } catch (const std::exception& error) {
        m_screen.shell().notify(std::string("Job log could not be written: ") + error.what(),
                                shell::Severity::error);
      }
    }
    if (on_finished) on_finished(state);
  };
  shell::ShellServices& services = m_screen.shell();
  // The poster hands each callback task to the shell's post.
  m_job = jobs::BackgroundJob::start(
      [&services](std::function<void()> task) { services.post(std::move(task)); }, m_runner, std::move(title),
      std::move(job), std::move(options), std::move(callbacks));
  return true;
}

void ScreenJob::open_logs() { m_screen.shell().go_logs(m_last_job_id); }

std::optional<std::string> open_dir(const fs::path& dir) {
  const std::string_view platform = support::running_platform();
  // Chooses "open" on darwin, "explorer" on win32 and "xdg-open" everywhere else, then starts it
  // detached with the directory as its argument.
  const std::string program = platform == "darwin" ? "open" : platform == "win32" ? "explorer" : "xdg-open";
  try {
    support::SystemEditorProcesses().start_detached({program, dir.string()});
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

// The last reference is dropped on a detached thread, so a costly destructor does not run in the
// caller. If another reference is still held, the object outlives that thread.
void release_in_background(std::shared_ptr<void> value) {
  if (!value) return;
  try {
    std::thread([value = std::move(value)]() mutable { value.reset(); }).detach();
  } catch (const std::system_error&) {
    // When no thread can be created, the reference is released in the caller instead.
    value.reset();  // no thread to spare: freed here instead
  }
}

std::string first_error(const jobs::JobResult& result, std::string_view fallback) {
  return result.errors.empty() ? std::string(fallback) : result.errors.front();
}

// Returns the fallback for a missing key or a value that is not an integer; detail_text does the
// same for strings.
long long detail_count(const jobs::JobResult& result, std::string_view key, long long fallback) {
  const util::Json* value = result.details.find(key);
  if (value == nullptr || !value->is_int()) return fallback;
  return value->as_int();
}

std::string detail_text(const jobs::JobResult& result, std::string_view key, std::string_view fallback) {
  const util::Json* value = result.details.find(key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->as_string();
}

}  // namespace korvel::tui::screens
