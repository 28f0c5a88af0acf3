#pragma once

// What the job screens (Validate, Sync, XLSX, Codegen, Import) have in common: the states a
// screen shows before its form (loading, project not initialised, configuration error), the
// titled blocks and button rows of the form, the output tail, the progress row, the summary
// line with its status class, and the job each screen runs on a worker thread with a guard
// against a second start.
//
// A screen builds its context on a worker thread (run_in_background), composes one of
// compose_loading / compose_not_initialized / compose_config_error or its own form, and starts
// its job through a ScreenJob, which reports to the footer and hands the screen the job's
// state on the interface thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvel/tui/jobs/background_job.hpp"
#include "korvel/tui/jobs/job.hpp"
#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/shell/screen.hpp"
#include "korvel/tui/toolkit/widgets.hpp"

namespace korvel::tui::screens {

namespace fs = std::filesystem;

// ---- Context -------------------------------------------------------------------------------

// The part of every job screen's context that decides whether the form is shown at all.
struct ContextState {
  // No ".korvel" directory under the project root.
  bool not_initialized = false;
  // The message of the configuration error, when ".korvel/config.toml" is invalid.
  std::optional<std::string> config_error;

  bool ready() const { return !not_initialized && !config_error; }
};

// ---- Layout parts --------------------------------------------------------------------------

// A line of text with the given classes.
Label& add_line(Widget& parent, std::string text, std::initializer_list<std::string_view> classes = {});
// The screen's title row (classes "panel-title" and "screen-title").
Label& add_screen_title(Widget& parent, std::string title);
// A block of the form or output: round border, the border title when given; `extra_style` adds
// declarations ("height: 1fr").
Container& add_block(Widget& parent, std::string border_title = {}, std::string_view extra_style = {});
// A horizontal row of buttons.
Container& add_button_row(Widget& parent);
// A button in a button row, sized to its label.
Button& add_button(Container& row, std::string label, std::string id, ButtonVariant variant,
                   std::function<void()> on_press);
// Enables or disables a button of a button row. A disabled button drops its variant class while
// disabled, so that it is drawn dimmed like every disabled button instead of in its variant's
// colours, and looks as unavailable as it is.
void set_button_disabled(Button& button, bool disabled);

// A field label (class "field-label", muted, a blank row above).
Label& add_field_label(Widget& parent, std::string text);

// A one-row text field without a border, so that a form of several fields fits a small
// terminal; the focused field is marked by its background instead.
class CompactInput : public TextInput {
 public:
  explicit CompactInput(std::string value = {}, std::string placeholder = {});
  void on_focus_changed(bool focused) override;
};
// A drop-down choice drawn the same way.
class CompactSelect : public Select {
 public:
  explicit CompactSelect(std::vector<std::string> options, int selected = 0);
  void on_focus_changed(bool focused) override;
};
// A CompactInput with `id`, taking the full width.
CompactInput& add_input(Widget& parent, std::string id, std::string value = {}, std::string placeholder = {});

// The body before the context arrives: a panel with "Loading {name} context..." (muted);
// `text` is the whole line.
void compose_loading(Widget& parent, std::string_view text);
// The body of a project without ".korvel".
void compose_not_initialized(Widget& parent);
// The form block holding only the configuration error.
void compose_config_error(Widget& parent, const std::string& message);
// One of the two above for a context that is not ready; false (nothing added) when it is.
// Focuses `widget` when nothing has the focus (a screen just shown), so that Enter and the
// screen's keys reach the screen; false when it could not.
bool focus_if_unfocused(Widget* widget);
bool compose_context_problem(Widget& parent, const ContextState& state);

// Scrolls the view the screen is shown in (the shell's screen host) to its end, where a job
// screen shows its progress and summary: on a small terminal they lie below the fold.
void scroll_screen_to_end(Widget& screen);

// The status classes a summary or message line carries; set_status_lines swaps among them.
inline constexpr std::string_view STATUS_OK = "status-ok";
inline constexpr std::string_view STATUS_WARN = "status-warn";
inline constexpr std::string_view STATUS_ERROR = "status-error";
inline constexpr std::string_view TEXT_MUTED = "text-muted";

// Shows `lines` one per row and gives the label `status_class` instead of any other status
// class (empty: none). Without lines the label is not displayed at all.
void set_status_lines(Label& label, const std::vector<std::string>& lines,
                      std::string_view status_class = {});

// ---- Progress row --------------------------------------------------------------------------

// The stage as the progress row shows it: trimmed, and longer than 96 characters cut to its
// first 95 followed by "…".
std::string progress_stage_text(std::string_view stage);

// The bar (44 cells and the percent) over the stage line. Ids "{id}" and "{id}-stage".
class JobProgressRow : public Container {
 public:
  explicit JobProgressRow(const std::string& id);
  // `current` is clamped into 0..total; a total of 0 or less shows an empty bar and 0%.
  void set(std::int64_t current, std::int64_t total, std::string_view stage);
  int percent() const { return m_bar->percent(); }
  const std::string& stage() const { return m_stage_text; }

 private:
  ProgressBar* m_bar = nullptr;
  Label* m_stage = nullptr;
  std::string m_stage_text;
};

// ---- Output tail ---------------------------------------------------------------------------

// The last lines of a job's output in a scroll area that follows the end. Ids: the scroll area
// "{id}-scroll", the text "{id}".
class OutputTail : public ScrollView {
 public:
  OutputTail(const std::string& id, std::size_t max_lines, std::string placeholder = "No output yet.");

  // Shows only `text` (the placeholder, "[ Running... ]") and forgets what was shown of the job.
  void reset(std::string text);
  // Adds one line (the caller gives the "> " prefix), keeping the last max_lines.
  void append(std::string line);
  // Adds the job's stdout and stderr lines not shown yet, each as "> " and the line. With
  // `skip_repeated_stderr`, a stderr line is left out when that exact tail line is present.
  void append_new_lines(const jobs::JobState& state, bool skip_repeated_stderr = false);
  const std::vector<std::string>& lines() const { return m_lines; }

 private:
  void show();

  std::size_t m_max_lines;
  Label* m_text = nullptr;
  std::vector<std::string> m_lines;
  bool m_placeholder = true;
  std::size_t m_stdout_seen = 0;
  std::size_t m_stderr_seen = 0;
};

// ---- The screen's job ----------------------------------------------------------------------

// Reports to a job's sink from several threads (library calls that report from their worker
// threads): one report at a time.
class SharedJobSink {
 public:
  explicit SharedJobSink(jobs::JobEventSink& sink) : m_sink(sink) {}
  void stdout(std::string line);
  void stderr(std::string line);
  void progress(std::string stage_name, std::int64_t current, std::int64_t total);

 private:
  std::mutex m_mutex;
  jobs::JobEventSink& m_sink;
};

// One screen's job: at most one at a time, run on a worker thread with its log in the logs
// directory, reported to the footer under the screen's job name. The handlers run on the
// interface thread and never after the ScreenJob is gone.
class ScreenJob {
 public:
  using StateHandler = std::function<void(const jobs::JobState&)>;

  ScreenJob(shell::BaseScreen& screen, fs::path logs_dir, std::string job_name);
  ~ScreenJob();
  ScreenJob(const ScreenJob&) = delete;
  ScreenJob& operator=(const ScreenJob&) = delete;

  bool running() const { return m_job != nullptr && m_job->running(); }
  const std::string& job_name() const { return m_job_name; }

  // Starts `job` titled `title` with `meta` in its log, unless one is running (then returns
  // false and starts nothing). Sets the footer to "running"; each state update while running
  // moves the footer percent and goes to `on_update`; at the end the job id is remembered, the
  // footer shows the final status and `on_finished` gets the final state (its result is set).
  bool start(std::string title, util::JsonObject meta, jobs::JobFunction job, StateHandler on_update,
             StateHandler on_finished);

  // The id of the last job that ended, if any.
  const std::optional<std::string>& last_job_id() const { return m_last_job_id; }
  // The Logs screen, selecting the last job when there is one.
  void open_logs();

 private:
  shell::BaseScreen& m_screen;
  jobs::JobRunner m_runner;
  std::string m_job_name;
  std::unique_ptr<jobs::BackgroundJob> m_job;
  std::optional<std::string> m_last_job_id;
};

// Opens `dir` in the platform's file browser ("open" on macOS, "explorer" on Windows, "xdg-open"
// elsewhere) without waiting. Returns the reason when it could not be started.
std::optional<std::string> open_dir(const fs::path& dir);

// Frees `value` on a thread of its own: a job hands over the large structures it built (a parsed
// store of thousands of tables) so that its result reaches the screen without waiting for them
// to be freed piece by piece.
void release_in_background(std::shared_ptr<void> value);
template <class T>
void release_in_background(T&& value)
  requires(!std::is_lvalue_reference_v<T>)
{
  release_in_background(std::static_pointer_cast<void>(std::make_shared<std::decay_t<T>>(std::move(value))));
}

// The failed result's first error, or `fallback` when it has none.
std::string first_error(const jobs::JobResult& result, std::string_view fallback = "Unknown error");
// A count from the result's details, else `fallback`.
long long detail_count(const jobs::JobResult& result, std::string_view key, long long fallback);
// A text from the result's details, else `fallback`.
std::string detail_text(const jobs::JobResult& result, std::string_view key, std::string_view fallback);

}  // namespace korvel::tui::screens
