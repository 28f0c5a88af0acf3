/*
 * Shows the job logs of the logs directory as a filterable table, with the selected job's output
 * in a scrolling viewer. refresh_jobs reads jobs on a background thread into m_jobs. apply_filters
 * then keeps in m_shown the indices of the jobs that match the search and the two selects.
 * m_selected is a position in m_shown, not in m_jobs; render_table, render_viewer and
 * update_guards all draw from these three fields. Filter values are saved to the screen's state
 * file on each change and loaded once at construction, and delete and clear go through a
 * confirmation modal.
 */
#include "korvel/tui/screens/logs/logs_screen.hpp"

#include <algorithm>
#include <system_error>

#include "korvel/tui/screens/block_style.hpp"
#include "korvel/tui/shell/screen_modules.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/tui/toolkit/ui.hpp"
#include "korvel/util/log.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::tui::screens {

namespace {

// When jobs arrive, the status is compared with this text, so the notice is cleared only if no
// other message has replaced it meanwhile.
constexpr std::string_view k_loading = "Loading logs...";
// render_viewer recognises its own hidden-lines count by this prefix, so it can clear that message
// without wiping other statuses.
constexpr std::string_view k_filtered_prefix = "Filtered output lines: ";
// The viewer's share of the screen when the screen is measured: it grows into whatever room is
// left instead of making the whole screen as tall as the log.
constexpr int k_viewer_min_rows = 8;
// Longer summaries are cut in the table so that the job id column stays in view.
constexpr int k_summary_cells = 48;

constexpr std::string_view k_row_style = "layout: horizontal; height: auto";
constexpr std::string_view k_compact_button_style = "width: auto; height: 1; border: none; min-width: 0";
constexpr std::string_view k_dialog_style =
    "height: auto; max-width: 92; border: round $border.default; background: $ui.surface.1; padding: 1 2";

// Gives the position of value in ACTION_FILTER_OPTIONS; an unknown or empty value gives 0, the
// first option.
int action_index(std::string_view value) {
  for (std::size_t i = 0; i < std::size(ACTION_FILTER_OPTIONS); ++i) {
    if (ACTION_FILTER_OPTIONS[i] == value) return static_cast<int>(i);
  }
  return 0;
}

// Does the same lookup on the value field of STATUS_OPTIONS, also falling back to 0.
int status_index(std::string_view value) {
  for (std::size_t i = 0; i < std::size(STATUS_OPTIONS); ++i) {
    if (STATUS_OPTIONS[i].value == value) return static_cast<int>(i);
  }
  return 0;
}

// A missing key or a non-string value gives an empty string, so a damaged state file leaves the
// inputs blank instead of failing.
std::string text_param(const util::JsonObject& params, std::string_view key) {
  const util::Json* value = params.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

// The output block: measured with the viewer at its least height.
class OutputBlock : public Container {
 public:
  OutputBlock() : Container(LayoutDirection::vertical, "Vertical") {}
  void set_viewer(const Widget* viewer) { m_viewer = viewer; }
  // Sums each displayed child's natural height and vertical margins, but counts the viewer as
  // k_viewer_min_rows. For example, a 3-row filter row with a margin of 1, the viewer and a 1-row
  // status line measure 4 + 8 + 1 = 13 rows. Hidden children are skipped.
  Size measure(int max_width) const override {
    int height = 0;
    for (const auto& child : children()) {
      const BoxStyle& style = child->style();
      if (!style.display) continue;
      // Each child is measured at the width left after its horizontal margins, never below 0.
      const int rows = child.get() == m_viewer
                           ? k_viewer_min_rows
                           : child->natural_size(std::max(0, max_width - style.margin.horizontal())).height;
      height += rows + style.margin.vertical();
    }
    return {max_width, height};
  }

 private:
  const Widget* m_viewer = nullptr;
};

// A one-row field (no border): the screen's fixed blocks then fit a 40-row terminal with the
// viewer at its least height. The focused field is marked by its background instead.
template <typename W>
class Compact : public W {
 public:
  // The layout string goes before the fixed one-row style, and the remaining arguments go to the
  // wrapped widget's constructor.
  template <typename... Args>
  explicit Compact(std::string layout, Args&&... args)
      : W(std::forward<Args>(args)...), m_layout(std::move(layout)) {
    // The style is set from the start, so the field is one row high before it ever gets focus.
    restyle(false);
  }
  // The base class handles the focus change first; the style is then rebuilt with or without the
  // selection background.
  void on_focus_changed(bool focused) override {
    W::on_focus_changed(focused);
    restyle(focused);
  }

 private:
  void restyle(bool focused) {
    // For example, layout "width: 1fr" when focused gives "width: 1fr; height: 1; border: none;
    // background: $ui.selection.bg".
    this->set_inline_style(m_layout + "; height: 1; border: none" +
                           (focused ? "; background: $ui.selection.bg" : ""));
  }
  std::string m_layout;
};

// Adds a bordered block of type T to parent, with the given title and the shared block style.
template <typename T = Container>
T& block(Widget& parent, std::string title) {
  auto& box = parent.emplace<T>();
  box.set_border_title(std::move(title));
  box.set_inline_style(k_block_style);
  return box;
}

Container& row(Widget& parent) {
  auto& box = parent.emplace<Container>(LayoutDirection::horizontal, "Horizontal");
  box.set_inline_style(k_row_style);
  return box;
}

// The summary cut to the table's column width, ending in "…" when cut.
std::string table_summary(const std::string& summary) {
  // A summary that already fits is returned unchanged, with no ellipsis.
  if (util::cell_width(summary) <= k_summary_cells) return summary;
  std::string out;
  int width = 0;
  // The summary is decoded character by character, so a multi-byte character is never split; each
  // one is re-encoded to measure its own cell width.
  for (char32_t c : util::utf8_decode(summary)) {
    std::string piece;
    util::append_utf8(piece, c);
    const int w = util::cell_width(piece);
    // One cell is kept for the ellipsis. A 60-cell summary keeps 47 cells plus "…", 48 in all. A
    // two-cell character reached at width 46 would make 48, so the loop stops and gives 46 cells
    // plus "…".
    if (width + w > k_summary_cells - 1) break;
    out += piece;
    width += w;
  }
  return out + "…";
}

}  // namespace

LogsScreen::LogsScreen(shell::ScreenPaths paths, CopyFunction copy)
    : BaseScreen("LogsScreen"), m_paths(std::move(paths)), m_copy(std::move(copy)) {
  // The screen fills the host, so that the output block can take the rows the others leave.
  base_style_mut().height = Dimension::fraction(1);
  base_style_mut().padding.bottom = 0;
  // Without a copy function, the clipboard helper is used; a caller can pass its own function
  // instead.
  if (!m_copy) m_copy = [](std::string_view text) { return copy_output_to_clipboard(text); };
  bind("up", "Prev", [this] { cursor_up(); });
  bind("down", "Next", [this] { cursor_down(); });
  bind("x", "Clear filters", [this] { clear_filters(); });
  bind("d", "Delete job", [this] { delete_selected(); });
  bind("y", "Copy", [this] { copy_output(); });
  bind("t", "Tail/full", [this] { toggle_tail(); });
  // compose must run first, because apply_saved_params writes into the inputs it creates.
  compose();
  apply_saved_params();
}

void LogsScreen::compose() {
  emplace<Label>(Text("Logs")).add_class("panel-title").add_class("screen-title");

  Container& filters = block(*this, " Filters ");
  filters.emplace<Label>(Text("Search jobs"));
  m_search = &filters.emplace<Compact<TextInput>>("width: 1fr", "", "action / summary / output substring");
  m_search->set_id("logs-search");
  Container& filter_row = row(filters);
  // The select's choices are the option strings themselves, so the selected index maps straight
  // back into ACTION_FILTER_OPTIONS in save_params and apply_filters.
  std::vector<std::string> actions(std::begin(ACTION_FILTER_OPTIONS), std::end(ACTION_FILTER_OPTIONS));
  m_action_filter = &filter_row.emplace<Compact<Select>>("width: 1fr; margin-right: 1", std::move(actions));
  m_action_filter->set_id("logs-action-filter");
  std::vector<std::string> statuses;
  // Labels are shown, while the saved and filtered value is read by index from STATUS_OPTIONS.
  for (const StatusOption& option : STATUS_OPTIONS) statuses.emplace_back(option.label);
  m_status_filter = &filter_row.emplace<Compact<Select>>("width: 1fr; margin-right: 1", std::move(statuses));
  m_status_filter->set_id("logs-status-filter");
  m_clear_logs = &filter_row.emplace<Button>("Clear logs", ButtonVariant::warning, [this] { clear_all(); });
  m_clear_logs->set_id("logs-clear-logs");
  m_clear_logs->set_inline_style(k_compact_button_style);

  Container& jobs = block(*this, " Jobs ");
  m_table = &jobs.emplace<DataTable>();
  m_table->set_id("logs-jobs");
  m_table->set_columns({"Time", "Action", "Status", "Summary", "Job ID"});
  m_table->set_zebra(true);
  m_table->set_inline_style("height: 10");
  // Moving the cursor and choosing a row both only change the selection and redraw the viewer;
  // neither filters again.
  m_table->set_on_cursor([this](int row) {
    m_selected = row;
    render_viewer();
  });
  m_table->set_on_choose([this](int row) {
    m_selected = row;
    render_viewer();
  });

  // OutputBlock counts the viewer at its minimum when the block is measured, while height: 1fr
  // lets it grow at layout time.
  auto& output = block<OutputBlock>(*this, " Output ");
  output.set_inline_style(std::string(k_block_style) + "; height: 1fr; min-height: 12");
  Container& output_row = row(output);
  m_exclude = &output_row.emplace<Compact<TextInput>>(
      "width: 1fr", "", "Hide message types (output only): DB_TYPE_MISMATCH warning");
  m_exclude->set_id("logs-exclude-types");
  auto button = [&](std::string label, std::string id, std::function<void()> action) -> Button& {
    Button& b = output_row.emplace<Button>(std::move(label), ButtonVariant::secondary, std::move(action));
    b.set_id(std::move(id));
    b.set_inline_style(std::string(k_compact_button_style) + "; margin-left: 1");
    return b;
  };
  button("Tail/full", "logs-toggle-tail", [this] { toggle_tail(); });
  button("Copy", "logs-copy", [this] { copy_output(); });
  m_delete = &button("Delete selected", "logs-delete", [this] { delete_selected(); });
  m_viewer_scroll = &output.emplace<ScrollView>();
  m_viewer_scroll->set_inline_style("height: 1fr; min-height: " + std::to_string(k_viewer_min_rows));
  // The viewer must be the scroll view, because that is the direct child OutputBlock compares
  // against; the label sits inside it.
  output.set_viewer(m_viewer_scroll);
  m_viewer = &m_viewer_scroll->emplace<Label>(Text("Select a job"));
  m_viewer->set_id("logs-viewer");
  m_status_line = &output.emplace<Label>(Text(""));
  m_status_line->set_id("logs-status-line");
  m_status_line->add_class("text-muted");

  // The search and the selects change which jobs are shown, so they reset the selection. The
  // exclude field changes only what the viewer shows, so it keeps the selection.
  m_search->set_on_change([this](const std::string&) { filters_changed(); });
  m_action_filter->set_on_change([this](int) { filters_changed(); });
  m_status_filter->set_on_change([this](int) { filters_changed(); });
  m_exclude->set_on_change([this](const std::string&) {
    save_params();
    render_viewer();
  });
  // With no jobs yet, both guarded buttons start disabled.
  update_guards();
}

void LogsScreen::apply_saved_params() {
  const util::JsonObject params = support::load_screen_params(m_paths.project_root, shell::SCREEN_ID_LOGS);
  // Values are only put into the widgets here; no filtering runs, since m_jobs stays empty until
  // the first load.
  m_search->set_value(text_param(params, "search"));
  m_exclude->set_value(text_param(params, "exclude_types"));
  // Values that are not offered fall back to "any", the first choice.
  m_action_filter->set_selected(action_index(text_param(params, "action_filter")));
  m_status_filter->set_selected(status_index(text_param(params, "status_filter")));
}

void LogsScreen::save_params() {
  util::JsonObject params;
  params.set("search", m_search->value());
  // selected() indexes the option arrays directly, so the selects must hold exactly the options
  // built in compose.
  params.set("action_filter", std::string(ACTION_FILTER_OPTIONS[m_action_filter->selected()]));
  params.set("status_filter", std::string(STATUS_OPTIONS[m_status_filter->selected()].value));
  params.set("exclude_types", m_exclude->value());
  try {
    // A failed write is logged and dropped, so typing in a filter never fails.
    support::save_screen_params(m_paths.project_root, shell::SCREEN_ID_LOGS, std::move(params));
  } catch (const std::exception& error) {
    // The inputs keep their values on screen; they are only not remembered for the next start.
    util::log_best_effort("Logs screen parameters not saved", "tui.logs.save_params",
                          m_paths.project_root.string(), error);
  }
}

void LogsScreen::on_mount() {
  // The table takes the keys first: arrows move through the jobs, the screen's letters still work.
  if (Ui* ui = this->ui(); ui != nullptr && ui->focused() == nullptr) ui->focus(m_table);
  // Logs are read again on each mount, so files written while the screen was away appear.
  refresh_jobs();
}

void LogsScreen::refresh_jobs() {
  // A request made while a load is running is dropped, not queued.
  if (m_loading) return;
  m_loading = true;
  set_status(std::string(k_loading));
  // The generation goes up with each load; a result is applied only if no newer load has started
  // and the screen is still mounted.
  const std::uint64_t generation = ++m_generation;
  const fs::path logs_dir = m_paths.logs_dir;
  // Only a copy of the directory path goes to the worker; screen members are touched only in the
  // callbacks.
  run_in_background<std::vector<LogJob>>(
      [logs_dir] { return load_log_jobs(logs_dir); },
      [this, generation](std::vector<LogJob> jobs) {
        // m_loading is cleared before the staleness check, so a discarded result still lets the
        // next refresh run.
        m_loading = false;
        if (generation != m_generation || !is_mounted()) return;
        m_jobs = std::move(jobs);
        // The pending job id is taken once and looked up after filtering, so it is selected only
        // if it passes the current filters. If several shown jobs have that id, the last one wins.
        const std::optional<std::string> pending = shell().take_pending_job_id();
        apply_filters();
        if (pending) {
          for (std::size_t position = 0; position < m_shown.size(); ++position) {
            if (m_jobs[m_shown[position]].job_id == *pending) m_selected = static_cast<int>(position);
          }
        }
        if (m_status_text == k_loading) set_status("");
        render_table();
        render_viewer();
      },
      [this](std::exception_ptr) {
        // After a failed load, the old jobs and table stay as they were; only the loading notice
        // goes.
        m_loading = false;
        set_status("");
      });
}

const LogJob* LogsScreen::selected_job() const {
  // A negative position (no selection) or one past the end gives nullptr; any other position is
  // mapped through m_shown to its job.
  if (m_selected < 0 || m_selected >= static_cast<int>(m_shown.size())) return nullptr;
  return &m_jobs[m_shown[static_cast<std::size_t>(m_selected)]];
}

void LogsScreen::filters_changed() {
  save_params();
  // The selection goes back to the first row, because the old position would point to a different
  // job in the new result.
  m_selected = 0;
  apply_filters();
  render_table();
  render_viewer();
}

// Rebuilds m_shown from all jobs in m_jobs order and clamps the selection into it. With 5 shown
// jobs, a selection of 7 becomes 4; with none, it becomes -1.
void LogsScreen::apply_filters() {
  LogFilters filters;
  filters.search = m_search->value();
  filters.action = std::string(ACTION_FILTER_OPTIONS[m_action_filter->selected()]);
  filters.status = std::string(STATUS_OPTIONS[m_status_filter->selected()].value);
  m_shown.clear();
  for (std::size_t i = 0; i < m_jobs.size(); ++i) {
    if (job_matches(m_jobs[i], filters)) m_shown.push_back(i);
  }
  if (m_shown.empty()) {
    m_selected = -1;
  } else {
    m_selected = std::clamp(m_selected, 0, static_cast<int>(m_shown.size()) - 1);
  }
}

void LogsScreen::render_table() {
  std::vector<std::vector<Text>> rows;
  rows.reserve(m_shown.size());
  for (std::size_t index : m_shown) {
    const LogJob& job = m_jobs[index];
    // The summary is cut for the table only; the job keeps the full text.
    rows.push_back({Text(format_datetime(job.created_at)), Text(job.action), format_status(job.status),
                    Text(table_summary(job.summary)), Text(job.job_id)});
  }
  m_table->set_rows(std::move(rows));
  // With no shown rows, the table cursor is left alone.
  if (m_selected >= 0) m_table->set_cursor_row(m_selected);
  // Empty results set a notice, but other status messages are not cleared here.
  if (m_jobs.empty()) {
    set_status("No logs found. Logs will appear after running jobs.");
  } else if (m_shown.empty()) {
    set_status("No logs matched filters.");
  }
  update_guards();
}

void LogsScreen::render_viewer() {
  const LogJob* job = selected_job();
  // This is read before anything changes the status, to know whether the current message is this
  // method's own count.
  const bool showing_filtered = util::starts_with(m_status_text, k_filtered_prefix);
  if (job == nullptr) {
    m_viewer->set_text(Text("Select a job"));
    m_viewer_scroll->scroll_to(0);
    if (showing_filtered) set_status("");
    update_guards();
    return;
  }
  std::vector<std::string> lines = job->output_lines();
  // Tail mode keeps only the last TAIL_LINES lines, and exclusion runs after this cut, so the
  // hidden count covers only the kept lines.
  if (m_tail && lines.size() > TAIL_LINES) lines.erase(lines.begin(), lines.end() - TAIL_LINES);
  // The excluded types are parsed from the input on each redraw, so edits take effect at once.
  const std::set<std::string> hidden_types = parse_excluded_message_types(m_exclude->value());
  std::size_t hidden = 0;
  Text text;
  // first stays true until a line is shown; it also tells the code below whether any output
  // remained.
  bool first = true;
  for (const std::string& line : lines) {
    if (line_is_excluded(line, hidden_types)) {
      ++hidden;
      continue;
    }
    // Newlines go only between shown lines, so the text has no trailing empty line.
    if (!first) text.append("\n");
    text.append(render_output_line(line));
    first = false;
  }
  // For example, 3 excluded lines give "Filtered output lines: 3". When nothing is hidden, the
  // count is removed only if the status still shows it.
  if (hidden > 0) {
    set_status(std::string(k_filtered_prefix) + std::to_string(hidden));
  } else if (showing_filtered) {
    set_status("");
  }
  if (first) {
    m_viewer->set_text(hidden > 0 ? Text("(all output lines filtered: " + std::to_string(hidden) + ")")
                                  : Text("(no output)"));
    m_viewer_scroll->scroll_to(0);
  } else {
    m_viewer->set_text(std::move(text));
    // Tail mode opens at the end of the output, and full mode at the top.
    if (m_tail) {
      m_viewer_scroll->scroll_to_end();
    } else {
      m_viewer_scroll->scroll_to(0);
    }
  }
  update_guards();
}

void LogsScreen::select(int position) {
  // With nothing shown, the key does nothing and m_selected stays -1.
  if (m_shown.empty()) return;
  // Clamping keeps "up" on the first row and "down" on the last.
  m_selected = std::clamp(position, 0, static_cast<int>(m_shown.size()) - 1);
  m_table->set_cursor_row(m_selected);
  render_viewer();
}

void LogsScreen::cursor_up() { select(m_selected - 1); }
void LogsScreen::cursor_down() { select(m_selected + 1); }

// The text is also kept in m_status_text, which the loading and filtered-count checks compare
// against.
void LogsScreen::set_status(std::string text) {
  m_status_text = std::move(text);
  m_status_line->set_text(Text(m_status_text));
}

void LogsScreen::update_guards() {
  // Clear logs needs at least one loaded job, and Delete needs a selected one.
  m_clear_logs->set_disabled(m_jobs.empty());
  m_delete->set_disabled(selected_job() == nullptr);
}

void LogsScreen::toggle_tail() {
  m_tail = !m_tail;
  set_status(std::string("Viewer mode: ") + (m_tail ? "tail" : "full"));
  render_viewer();
}

void LogsScreen::copy_output() {
  const LogJob* job = selected_job();
  if (job == nullptr) {
    set_status("No job selected");
    return;
  }
  // The full output is copied, not the tail or the filtered view the viewer shows.
  const std::string text = util::join(job->output_lines(), "\n");
  if (text.empty()) {
    set_status("No output to copy");
    return;
  }
  // m_copy returns an error text on failure and nothing on success.
  const std::optional<std::string> error = m_copy(text);
  set_status(error ? "Failed to copy output: " + *error : "Output copied");
}

void LogsScreen::clear_filters() {
  // All four inputs are reset to empty or to their first option, then the values are saved and the
  // jobs filtered again.
  m_search->set_value("");
  m_exclude->set_value("");
  m_action_filter->set_selected(0);
  m_status_filter->set_selected(0);
  save_params();
  m_selected = 0;
  apply_filters();
  render_table();
  render_viewer();
}

void LogsScreen::open_confirmation(std::string title, std::string question, std::string confirm_label,
                                   std::string id_prefix, int width, std::function<void()> on_confirm,
                                   std::string cancelled_text) {
  // Without a host UI there is nowhere to show a modal, so the action does nothing.
  Ui* ui = this->ui();
  if (ui == nullptr) return;
  auto dialog = vertical("ConfirmDialog");
  dialog->set_id(id_prefix);
  dialog->set_inline_style(std::string(k_dialog_style) + "; width: " + std::to_string(width));
  dialog->emplace<Label>(Text(std::move(title))).add_class("panel-title");
  dialog->emplace<Label>(Text(std::move(question))).set_inline_style("margin-top: 1");
  auto buttons = horizontal();
  buttons->set_inline_style("height: auto; margin-top: 1; align-horizontal: center");
  // The raw pointer is taken before push_modal takes ownership; close uses it to close this same
  // dialog.
  Widget* dialog_ptr = dialog.get();
  auto close = [ui, dialog_ptr] { ui->close_modal(*dialog_ptr); };
  // The Cancel button and the Escape binding share this action, which reports cancelled_text in
  // the status line.
  auto cancel = [this, close, cancelled_text] {
    close();
    set_status(cancelled_text);
  };
  Button& yes = buttons->emplace<Button>(std::move(confirm_label), ButtonVariant::warning,
                                         [close, on_confirm = std::move(on_confirm)] {
                                           // The modal is closed before on_confirm runs, so any
                                           // status the action sets shows with the dialog gone.
                                           close();
                                           on_confirm();
                                         });
  yes.set_id(id_prefix + "-yes");
  yes.set_inline_style("width: auto; margin-right: 2");
  Button& no = buttons->emplace<Button>("Cancel", ButtonVariant::secondary, cancel);
  no.set_id(id_prefix + "-no");
  no.set_inline_style("width: auto");
  dialog->add(std::move(buttons));
  dialog->bind("escape", "Cancel", cancel);
  ui->push_modal(std::move(dialog));
}

void LogsScreen::delete_selected() {
  const LogJob* job = selected_job();
  if (job == nullptr) {
    set_status("No job selected");
    return;
  }
  // The id and path are copied now: confirmation comes later, after a refresh may have replaced
  // m_jobs, so job must not be used then.
  const std::string job_id = job->job_id;
  const fs::path path = job->path;
  open_confirmation(
      "Delete selected log", "Delete log file for job '" + job_id + "'?", "Delete", "confirm-delete-log", 72,
      [this, job_id, path] {
        std::error_code ec;
        fs::remove(path, ec);  // a file already gone is no error
        if (ec) {
          set_status("Failed to delete " + job_id + ": " + ec.message());
          return;
        }
        // Refreshed first, so that the outcome replaces the loading notice instead of the reverse.
        refresh_jobs();
        set_status("Deleted " + job_id);
      },
      "Delete selected canceled");
}

void LogsScreen::clear_all() {
  // The wording stays the same whatever output directory is configured.
  open_confirmation(
      "Clear logs", "Delete all log files in .korvel/output/logs?", "Clear logs", "confirm-clear-logs", 64,
      [this] {
        // Every file is tried even after a failure; failed records whether any removal reported an
        // error.
        bool failed = false;
        // This removes the files of all loaded jobs, not only those the filters show.
        for (const LogJob& job : m_jobs) {
          std::error_code ec;
          fs::remove(job.path, ec);
          failed |= static_cast<bool>(ec);
        }
        // The new list is read from the directory, so files that could not be removed stay listed.
        refresh_jobs();
        set_status(failed ? "Failed to delete some logs" : "All logs deleted");
      },
      "Clear logs canceled");
}

}  // namespace korvel::tui::screens

namespace korvel::tui::shell {

// The paths are resolved once; each call of the factory builds a new LogsScreen with its own copy
// of them and the default clipboard copy.
ScreenModule create_logs_screen_module(const OptionalPath& project_root, const OptionalPath& logs_dir) {
  ScreenPaths paths = resolve_screen_paths(project_root, logs_dir);
  return {std::string(SCREEN_ID_LOGS), "Logs", std::string(screens::LOGS_HELP_TEXT),
          [paths] { return std::make_unique<screens::LogsScreen>(paths); }};
}

}  // namespace korvel::tui::shell
