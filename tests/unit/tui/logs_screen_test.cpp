/*
 * Drives `LogsScreen` through `ScreenHarness` with key presses, typing, button presses and direct
 * calls. Each test then checks the job table, the viewer label, the status text and the screen
 * parameters persisted to the state file. The fixture writes finished job logs under the project's
 * `.korvel/output/logs`, backdated so table order is predictable. Filter values saved by one
 * harness are read back by the next `open()` in the same test, and `pending_job_id` is placed on
 * the shell before mounting. A copy callback can be injected to simulate clipboard success or
 * failure.
 */
#include "korvel/tui/screens/logs/logs_screen.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "../storage/temp_dir.hpp"
#include "korvel/tui/support/state_file.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/utf8.hpp"
#include "screen_test_support.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;
using Harness = testing::ScreenHarness<LogsScreen>;

class LogsScreenTest : public ::testing::Test {
 protected:
  // Logs live under the temp root at `.korvel/output/logs`; `paths()` hands the screen both the
  // root and that directory.
  fs::path logs_dir() const { return m_root.path() / ".korvel/output/logs"; }
  shell::ScreenPaths paths() const { return {m_root.path(), logs_dir()}; }

  // A finished job log, `seconds_ago` old.
  void write_log(const std::string& id, const std::string& action, const std::string& status,
                 const std::vector<std::string>& stdout_lines, int seconds_ago,
                 const std::vector<std::string>& errors = {}) {
    fs::create_directories(logs_dir());
    const fs::path path = logs_dir() / (id + ".jsonl");
    std::ofstream out(path);
    // The JSON is built by plain concatenation with no escaping, so ids, actions, lines and errors
    // passed in must not contain quotes or backslashes.
    out << R"({"type": "meta", "title": ")" << action << R"(", "action": ")" << action << "\"}\n";
    for (const std::string& line : stdout_lines) out << R"({"type": "stdout", "line": ")" << line << "\"}\n";
    // The result title is the action followed by `" done"`, which becomes the viewer's last line,
    // such as `"result: success: xlsx done"`.
    out << R"({"type": "result", "status": ")" << status << R"(", "title": ")" << action
        << R"( done", "errors": [)";
    // The `details` object is always empty here, so the loader's summary falls back to that title.
    for (std::size_t i = 0; i < errors.size(); ++i) out << (i ? ", " : "") << '"' << errors[i] << '"';
    out << R"(], "warnings": [], "details": {}})"
        << "\n";
    out.close();
    // The modification time is set only after the stream is closed, so the write itself cannot
    // reset it. A larger `seconds_ago` places the job lower in the newest-first table.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
  }

  // The copy function defaults to empty, for tests that never copy.
  std::unique_ptr<Harness> open(LogsScreen::CopyFunction copy = {}) {
    auto harness = std::make_unique<Harness>(std::make_unique<LogsScreen>(paths(), std::move(copy)));
    // The pending id must be on the shell before `mount()`, because mounting is where the screen
    // reads it and clears it.
    harness->shell.pending_job_id = m_pending;
    harness->mount();
    return harness;
  }

  static std::string viewer_text(Harness& h) { return h.widget<Label>("logs-viewer").text().plain(); }
  static std::vector<std::string> shown_ids(Harness& h) {
    std::vector<std::string> ids;
    // `shown()` holds indices into `jobs()` in display order, reflecting the current filters.
    for (std::size_t index : h.screen->shown()) ids.push_back(h.screen->jobs()[index].job_id);
    return ids;
  }
  static std::string selected_id(Harness& h) {
    // `selected_job()` can be null when no row is shown, which maps to an empty id here.
    const LogJob* job = h.screen->selected_job();
    return job ? job->job_id : "";
  }

  TempDir m_root;
  std::optional<std::string> m_pending;
};

// Without a pending id the first, newest row is selected. The viewer shows its stdout lines
// followed by the result line.
TEST_F(LogsScreenTest, TableNewestFirstAndTheFirstJobInTheViewer) {
  write_log("job-old", "sync", "failure", {"old output"}, 300, {"error: boom"});
  write_log("job-new", "xlsx", "success", {"new output"}, 100);
  auto h = open();
  EXPECT_EQ(shown_ids(*h), (std::vector<std::string>{"job-new", "job-old"}));
  const std::string screen = h->render();
  EXPECT_NE(screen.find("✓ success"), std::string::npos) << screen;
  EXPECT_NE(screen.find("✗ failure"), std::string::npos) << screen;
  EXPECT_NE(screen.find(" Jobs "), std::string::npos) << screen;
  EXPECT_EQ(selected_id(*h), "job-new");
  EXPECT_EQ(viewer_text(*h), "new output\nresult: success: xlsx done");
  EXPECT_EQ(h->screen->status_text(), "");
  EXPECT_FALSE(h->widget<Button>("logs-delete").disabled());

  h->screen->cursor_down();
  // For a failed job the error entries follow the result line, each normalized with its `"error:
  // "` prefix.
  EXPECT_EQ(viewer_text(*h), "old output\nresult: failure: sync done\nerror: boom");
  h->screen->cursor_down();  // stops at the end
  EXPECT_EQ(selected_id(*h), "job-old");
  h->screen->cursor_up();
  h->screen->cursor_up();
  EXPECT_EQ(selected_id(*h), "job-new");
}

TEST_F(LogsScreenTest, PendingJobIdSelectsThatJobWhenShown) {
  struct Case {
    std::optional<std::string> pending;
    std::string saved_action;
    std::string selected;
  };
  // When the pending job is hidden by the saved action filter, selection falls back to the first
  // shown row, `job-c`, the only validate job. An unknown id likewise falls back to the first row.
  const Case cases[] = {
      {"job-b", "any", "job-b"},
      {"job-b", "validate", "job-c"},  // hidden by the saved action filter
      {"missing", "any", "job-a"},
      {std::nullopt, "any", "job-a"},
  };
  write_log("job-a", "sync", "success", {}, 100);
  write_log("job-b", "sync", "success", {}, 200);
  write_log("job-c", "validate", "success", {}, 300);
  for (const Case& c : cases) {
    // Parameters are saved before each `open()`, since the filter values are restored at mount.
    support::save_screen_params(m_root.path(), "logs", {{"action_filter", c.saved_action}});
    m_pending = c.pending;
    auto h = open();
    EXPECT_EQ(selected_id(*h), c.selected) << c.pending.value_or("none");
    // Every case, including unknown and hidden ids, leaves `pending_job_id` cleared after
    // mounting.
    EXPECT_EQ(h->shell.pending_job_id, std::nullopt);  // taken
  }
}

TEST_F(LogsScreenTest, TailShowsTheLast120LinesAndFullModeAll) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 150; ++i) lines.push_back("line " + std::to_string(i));
  write_log("long", "sync", "success", lines, 10);
  auto h = open();
  std::vector<std::string> shown = util::split(viewer_text(*h), '\n');
  // There are 151 lines in all and only the last 120 are kept, so 31 are dropped.
  ASSERT_EQ(shown.size(), 120u);
  EXPECT_EQ(shown.front(), "line 32");  // 150 output lines and the result line: the last 120
  EXPECT_EQ(shown.back(), "result: success: sync done");
  // The viewer label sits inside a `ScrollView`, which tail mode scrolls to its maximum offset.
  auto& scroll = *dynamic_cast<ScrollView*>(h->widget<Label>("logs-viewer").parent());
  EXPECT_EQ(scroll.scroll_offset(), scroll.max_scroll());
  EXPECT_GT(scroll.max_scroll(), 0);

  // With focus outside the inputs, `"t"` switches to full mode. That shows every line from the top
  // with the scroll reset to zero.
  h->keys({"t"});
  EXPECT_FALSE(h->screen->tail_mode());
  EXPECT_EQ(h->screen->status_text(), "Viewer mode: full");
  shown = util::split(viewer_text(*h), '\n');
  EXPECT_EQ(shown.size(), 151u);
  EXPECT_EQ(shown.front(), "line 1");
  EXPECT_EQ(scroll.scroll_offset(), 0);
  h->keys({"t"});
  EXPECT_EQ(h->screen->status_text(), "Viewer mode: tail");
}

// Excluded types apply as they are typed, and the status reports how many output lines were
// hidden. The value is persisted as `exclude_types`.
TEST_F(LogsScreenTest, HiddenMessageTypesAreCounted) {
  write_log("diag", "validate", "failure",
            {"⚠ [warning] W_ONE @ tables.jsonl:2 | a", "✗ [error] DB_TYPE_MISMATCH @ public.t.c | b",
             "✗ [error] OTHER | c", "plain"},
            10);
  auto h = open();
  h->widget<TextInput>("logs-exclude-types").focus();
  h->type("warning, db_type_mismatch");
  // Two lines are hidden: `W_ONE` by its warning severity and the `DB_TYPE_MISMATCH` error by its
  // code.
  EXPECT_EQ(h->screen->status_text(), "Filtered output lines: 2");
  EXPECT_EQ(viewer_text(*h), "✗ OTHER | c\nplain\nresult: failure: validate done");
  EXPECT_EQ(support::load_screen_params(m_root.path(), "logs").find("exclude_types")->as_string(),
            "warning, db_type_mismatch");

  // Only typed lines have a type: the result line stays.
  h->widget<TextInput>("logs-exclude-types").set_value("error warning result");
  // With `"error warning result"` all three diagnostics are hidden, giving a count of 3. The
  // result line has no message type, so `"result"` matches nothing.
  h->screen->toggle_tail();
  EXPECT_EQ(h->screen->status_text(), "Filtered output lines: 3");
  EXPECT_EQ(viewer_text(*h), "plain\nresult: failure: validate done");

  // Clearing the filters clears the exclusion and the count message with it.
  h->ui.focus(nullptr);
  h->keys({"x"});
  EXPECT_EQ(h->widget<TextInput>("logs-exclude-types").value(), "");
  // Five lines remain once nothing is excluded: four stdout lines and the result line.
  EXPECT_EQ(util::split(viewer_text(*h), '\n').size(), 5u);
}

TEST_F(LogsScreenTest, SearchAndFiltersPersistAndStatusLineTellsWhyTheTableIsEmpty) {
  {
    // The logs directory does not exist yet, which shows the no-logs message, disables both
    // buttons and leaves the viewer placeholder.
    auto h = open();
    EXPECT_EQ(h->screen->status_text(), "No logs found. Logs will appear after running jobs.");
    EXPECT_TRUE(h->widget<Button>("logs-clear-logs").disabled());
    EXPECT_TRUE(h->widget<Button>("logs-delete").disabled());
    EXPECT_EQ(viewer_text(*h), "Select a job");
  }
  write_log("s1", "sync", "success", {"Wrote users"}, 30);
  write_log("v1", "validate", "failure", {"checked"}, 20);
  {
    auto h = open();
    h->widget<TextInput>("logs-search").focus();
    // The search is case-insensitive, so `"USERS"` finds `"Wrote users"` in `s1`'s stdout.
    h->type("USERS");
    EXPECT_EQ(shown_ids(*h), std::vector<std::string>{"s1"});
    // Typing appends to the existing text, making the search `"USERSzzz"`. That matches nothing
    // and switches the status to the no-match message.
    h->type("zzz");
    EXPECT_TRUE(shown_ids(*h).empty());
    EXPECT_EQ(h->screen->status_text(), "No logs matched filters.");
    EXPECT_EQ(viewer_text(*h), "Select a job");
  }
  {
    // The restored search comes from the state file written by the previous harness.
    auto h = open();  // the search came back from the state file
    EXPECT_EQ(h->widget<TextInput>("logs-search").value(), "USERSzzz");
    EXPECT_TRUE(shown_ids(*h).empty());
    h->ui.focus(nullptr);
    h->keys({"x"});
    EXPECT_EQ(shown_ids(*h), (std::vector<std::string>{"v1", "s1"}));
  }
  // Clearing filters saves all four keys with their defaults, an empty search and `"any"` for both
  // filters.
  const util::JsonObject saved = support::load_screen_params(m_root.path(), "logs");
  EXPECT_EQ(util::dump_json(util::Json(saved)),
            R"({"search": "", "action_filter": "any", "status_filter": "any", "exclude_types": ""})");

  // Stored values that are not offered fall back to "any".
  support::save_screen_params(m_root.path(), "logs",
                              {{"action_filter", "bogus"}, {"status_filter", "failure"}});
  // An action of `"bogus"` is not offered and falls back to `"any"`. A status of `"failure"` is
  // restored and displayed by its option label, `"Failure"`.
  auto h = open();
  EXPECT_EQ(h->widget<Select>("logs-action-filter").value(), "any");
  EXPECT_EQ(h->widget<Select>("logs-status-filter").value(), "Failure");
  EXPECT_EQ(shown_ids(*h), std::vector<std::string>{"v1"});
}

TEST_F(LogsScreenTest, CopyHandsOverAllOutputLines) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 130; ++i) lines.push_back("l" + std::to_string(i));
  write_log("big", "sync", "success", lines, 20);
  write_log("quiet", "sync", "success", {}, 10);
  std::string copied;
  std::optional<std::string> copy_error;
  // The callback records the text it received and returns `copy_error`, where `nullopt` means
  // success and a string is reported as the failure reason.
  auto h = open([&](std::string_view text) {
    copied = text;
    return copy_error;
  });
  // `"quiet"` is newer and listed first, so one step down selects `"big"`.
  h->screen->cursor_down();
  h->ui.focus(nullptr);
  h->keys({"y"});
  EXPECT_EQ(h->screen->status_text(), "Output copied");
  // That is 130 stdout lines plus the result line, copied whole even though the viewer shows only
  // the tail.
  EXPECT_EQ(util::split(copied, '\n').size(), 131u);  // not limited to the tail
  EXPECT_EQ(util::split(copied, '\n').front(), "l1");

  copy_error = "Clipboard is not available in this terminal";
  h->keys({"y"});
  EXPECT_EQ(h->screen->status_text(), "Failed to copy output: Clipboard is not available in this terminal");

  // A job whose only line is its result still has output; an empty log has none.
  fs::remove(logs_dir() / "big.jsonl");
  // The empty file gets the current time, so after `refresh_jobs()` it sorts first and `cursor_up`
  // reaches it.
  std::ofstream(logs_dir() / "empty.jsonl").close();
  h->screen->refresh_jobs();
  h->screen->cursor_up();
  EXPECT_EQ(selected_id(*h), "empty");
  h->keys({"y"});
  EXPECT_EQ(h->screen->status_text(), "No output to copy");
}

TEST_F(LogsScreenTest, DeleteSelectedAsksFirst) {
  write_log("keep", "sync", "success", {}, 20);
  write_log("drop", "sync", "success", {}, 10);
  auto h = open();
  h->ui.focus(nullptr);
  // `"d"` opens exactly one confirmation modal naming the selected job; nothing is removed until
  // it is confirmed.
  h->keys({"d"});
  ASSERT_EQ(h->ui.modal_count(), 1u);
  const std::string dialog = h->render();
  EXPECT_NE(dialog.find("Delete selected log"), std::string::npos) << dialog;
  EXPECT_NE(dialog.find("Delete log file for job 'drop'?"), std::string::npos) << dialog;
  // Escape closes the modal, reports the cancel and leaves the file in place.
  h->keys({"escape"});
  EXPECT_EQ(h->ui.modal_count(), 0u);
  EXPECT_EQ(h->screen->status_text(), "Delete selected canceled");
  EXPECT_TRUE(fs::exists(logs_dir() / "drop.jsonl"));

  h->keys({"d"});
  // Confirming removes the file and reloads the table, leaving only `"keep"`.
  ASSERT_TRUE(h->press("confirm-delete-log-yes"));
  EXPECT_EQ(h->ui.modal_count(), 0u);
  EXPECT_FALSE(fs::exists(logs_dir() / "drop.jsonl"));
  EXPECT_EQ(h->screen->status_text(), "Deleted drop");
  EXPECT_EQ(shown_ids(*h), std::vector<std::string>{"keep"});

  // Already gone by the time it is confirmed: no error.
  h->keys({"d"});
  // The file is removed while the dialog is open; confirming still reports success and the
  // reloaded table is empty.
  fs::remove(logs_dir() / "keep.jsonl");
  ASSERT_TRUE(h->press("confirm-delete-log-yes"));
  EXPECT_EQ(h->screen->status_text(), "Deleted keep");
  EXPECT_TRUE(h->screen->jobs().empty());
  // With no job selected, `"d"` reports that in the status line and opens no modal.
  h->keys({"d"});
  EXPECT_EQ(h->screen->status_text(), "No job selected");
  EXPECT_EQ(h->ui.modal_count(), 0u);
}

TEST_F(LogsScreenTest, ClearLogsDeletesEveryLoadedLog) {
  write_log("a", "sync", "success", {}, 20);
  write_log("b", "import", "failure", {}, 10);
  // The startup metrics file is a `.jsonl` too, so it loads as a third job and is deleted along
  // with the others.
  util::write_file(logs_dir() / "startup_metrics.jsonl", "{\"event\": \"tui_startup\"}\n");
  auto h = open();
  ASSERT_TRUE(h->press("logs-clear-logs"));
  const std::string dialog = h->render();
  EXPECT_NE(dialog.find("Delete all log files in .korvel/output/logs?"), std::string::npos) << dialog;
  ASSERT_TRUE(h->press("confirm-clear-logs-no"));
  EXPECT_EQ(h->screen->status_text(), "Clear logs canceled");
  // Cancelling keeps all three loaded logs.
  EXPECT_EQ(h->screen->jobs().size(), 3u);

  ASSERT_TRUE(h->press("logs-clear-logs"));
  ASSERT_TRUE(h->press("confirm-clear-logs-yes"));
  EXPECT_EQ(h->screen->status_text(), "All logs deleted");
  // After confirming, the directory is empty and the clear button is disabled again, as on an
  // empty start.
  EXPECT_TRUE(fs::is_empty(logs_dir()));
  EXPECT_TRUE(h->screen->jobs().empty());
  EXPECT_TRUE(h->widget<Button>("logs-clear-logs").disabled());
}

}  // namespace
}  // namespace korvel::tui::screens
