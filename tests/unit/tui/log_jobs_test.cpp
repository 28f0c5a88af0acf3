/*
 * Tests the log-job helpers against real files and parsed JSON. One group loads `.jsonl` job logs
 * from a directory into `LogJob` records. Others summarize and format result records, normalize
 * issue lines, and style statuses and output lines into coloured `Text`. The rest match jobs
 * against search and filter settings, and classify or hide lines by message type. Fixture files go
 * into a fresh `TempDir` through `write_lines`, with `set_age` ordering their modification times
 * and `only_job` unwrapping a single loaded job. Most tests are tables of `Case` rows whose inputs
 * are streamed or traced so a failing row names itself.
 */
#include "korvel/tui/screens/logs/log_jobs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "../storage/temp_dir.hpp"
#include "korvel/util/palette.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;
using util::Json;
using util::parse_json;

// Binary mode writes each `"\n"` unchanged, and an empty vector still creates the file, which
// several cases rely on to get a job with no records.
void write_lines(const fs::path& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  for (const std::string& line : lines) out << line << "\n";
}

// Files written within one test get distinct, ordered modification times.
void set_age(const fs::path& path, int seconds_ago) {
  // Sets the time relative to the filesystem clock's own now, so a larger `seconds_ago` always
  // gives an older file regardless of the system clock type.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// The size check is non-fatal, so on an empty result a default `LogJob` is returned and the
// caller's field comparisons fail with readable values instead of reading past the vector.
LogJob only_job(const std::vector<LogJob>& jobs) {
  EXPECT_EQ(jobs.size(), 1u);
  return jobs.empty() ? LogJob{} : jobs.front();
}

TEST(LoadLogJobs, CompletedLogReadsActionStatusSummaryAndLines) {
  TempDir dir;
  write_lines(dir.path() / "abc.jsonl",
              {
                  R"({"type": "meta", "title": "sync", "screen": "sync", "action": "sync"})",
                  R"({"type": "status", "status": "running"})",
                  R"({"type": "progress", "stage": "read", "current": 1, "total": 3})",
                  R"({"type": "stdout", "line": "Таблица users"})",
                  R"({"type": "stderr", "line": "careful"})",
                  R"({"type": "status", "status": "success"})",
                  R"({"type": "result", "status": "success", "title": "Sync done", "errors": [], )"
                  R"("warnings": ["W1"], "details": {"files_written": 4, "rows_written": 12}})",
              });
  // The job id is the file stem, so `abc.jsonl` gives `"abc"`; the action and final status come
  // from the meta and last status records.
  const LogJob job = only_job(load_log_jobs(dir.path()));
  EXPECT_EQ(job.job_id, "abc");
  EXPECT_EQ(job.action, "sync");
  EXPECT_EQ(job.status, "success");
  // Both `files_written` and `rows_written` are integers in `details`, which selects the `"N
  // files, M rows"` form of the summary.
  EXPECT_EQ(job.summary, "4 files, 12 rows");
  // Stdout lines come first unprefixed, then stderr lines with `"stderr: "`, then event lines in
  // file order. The meta record adds no line, progress renders as `"stage: current/total"`, the
  // result adds `"status: title"`, and each warning adds its own line.
  EXPECT_EQ(job.output_lines(), (std::vector<std::string>{
                                    "Таблица users",
                                    "stderr: careful",
                                    "status: running",
                                    "progress: read: 1/3",
                                    "status: success",
                                    "result: success: Sync done",
                                    "warning: W1",
                                }));
}

TEST(LoadLogJobs, UnfinishedAndForeignFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* action;
    const char* status;
    const char* summary;
    std::vector<std::string> events;
  };
  // In the first row, a progress record with an empty stage and a non-numeric `current` still
  // yields a line, `"progress: progress"`, with no counts. Elsewhere, a non-empty file with no
  // status record reads as `"running"` and an empty file as `"unknown"`.
  const Case cases[] = {
      {"running job with progress",
       {R"({"type": "meta", "title": "import", "action": "import"})",
        R"({"type": "status", "status": "running"})",
        R"({"type": "progress", "stage": "tables", "current": 1, "total": 2})",
        R"({"type": "progress", "stage": "", "current": "x", "total": 2})"},
       "import",
       "running",
       "—",
       {"status: running", "progress: tables: 1/2", "progress: progress"}},
      // The startup metrics file: records without a type.
      {"records without type", {R"({"stage": "boot", "ms": 12})"}, "unknown", "running", "No result yet", {}},
      {"empty file", {}, "unknown", "unknown", "No result yet", {}},
      {"garbage, arrays and blank lines skipped",
       {"not json", "[1, 2]", "", R"({"type": "META", "job": "gen_models"})"},
       "gen_models",
       "running",
       "No result yet",
       {}},
      {"meta falls back to the title",
       {R"({"type": "meta", "title": "validate:ssot", "action": ""})"},
       "validate:ssot",
       "running",
       "No result yet",
       {}},
      {"the later result wins",
       {R"({"type": "result", "status": "failure", "title": "first"})",
        R"({"type": "result", "status": "success", "title": "second", "details": {"errors_count": 2, "warnings_count": 0}})"},
       "unknown",
       "success",
       "errors=2, warnings=0",
       {"result: success: second"}},
  };
  // Each row gets its own `TempDir`, so one row's `job.jsonl` never leaks into the next row's
  // load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_lines(dir.path() / "job.jsonl", c.lines);
    const LogJob job = only_job(load_log_jobs(dir.path()));
    EXPECT_EQ(job.action, c.action);
    EXPECT_EQ(job.status, c.status);
    EXPECT_EQ(job.summary, c.summary);
    // Only the event lines are compared, so stdout and stderr content in a row would not affect
    // this check.
    EXPECT_EQ(job.event_lines, c.events);
  }
}

// Only regular files ending in `.jsonl` directly inside the directory become jobs, ordered newest
// modification time first.
TEST(LoadLogJobs, NewestFirstOnlyJsonlFilesDirectlyInTheDirectory) {
  TempDir dir;
  write_lines(dir.path() / "old.jsonl", {R"({"type": "meta", "title": "a"})"});
  write_lines(dir.path() / "new.jsonl", {R"({"type": "meta", "title": "b"})"});
  write_lines(dir.path() / "middle.jsonl", {});
  write_lines(dir.path() / "notes.txt", {"x"});
  // A directory carrying the `.jsonl` extension checks that the loader looks at the entry type as
  // well as the name.
  fs::create_directories(dir.path() / "sub.jsonl");
  fs::create_directories(dir.path() / "nested");
  write_lines(dir.path() / "nested" / "deep.jsonl", {});
  set_age(dir.path() / "old.jsonl", 300);
  set_age(dir.path() / "middle.jsonl", 200);
  set_age(dir.path() / "new.jsonl", 100);
  std::vector<std::string> ids;
  for (const LogJob& job : load_log_jobs(dir.path())) ids.push_back(job.job_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "middle", "old"}));
  // A missing path and a path that is a regular file both give an empty list rather than an error.
  EXPECT_TRUE(load_log_jobs(dir.path() / "missing").empty());
  EXPECT_TRUE(load_log_jobs(dir.path() / "notes.txt").empty());
}

// `summarize_result` takes the first form whose inputs fit. That is the files/rows pair when both
// are integers, else the error/warning count pair when both are integers, else a non-empty title,
// else the first error, else `"—"`.
TEST(SummarizeResult, FirstAvailableSummary) {
  struct Case {
    const char* record;
    const char* summary;
  };
  // In row two, `rows_written` is the string `"9"`, so the files form is skipped and the counts
  // give `"errors=1, warnings=3"`. In row three, `errors_count` is 1.5, not an integer, so the
  // title `"Done"` wins.
  const Case cases[] = {
      {R"({"details": {"files_written": 2, "rows_written": 9, "errors_count": 1, "warnings_count": 1}})",
       "2 files, 9 rows"},
      {R"({"details": {"files_written": 2, "rows_written": "9", "errors_count": 1, "warnings_count": 3}})",
       "errors=1, warnings=3"},
      {R"({"title": "Done", "details": {"errors_count": 1.5, "warnings_count": 0}})", "Done"},
      {R"({"title": "", "errors": ["first", "second"]})", "first"},
      {R"({"title": "", "errors": [], "details": []})", "—"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_result(parse_json(c.record)), c.summary) << c.record;
}

// `format_result_lines` always starts with `"result: status"`, using `"unknown"` when status is
// absent. It appends `": title"` only when the trimmed title is non-empty, then lists every
// warning before any error.
TEST(FormatResultLines, StatusTitleWarningsThenErrors) {
  struct Case {
    const char* record;
    std::vector<std::string> lines;
  };
  // Here `"error:"` and `"  "` leave nothing after normalizing and are dropped. `"Error: bad
  // sheet"` becomes `"error: bad sheet"`, while the bracketed and diagnostic warnings pass through
  // unchanged.
  const Case cases[] = {
      {R"({})", {"result: unknown"}},
      {R"({"status": "failure", "title": "  "})", {"result: failure"}},
      {R"({"status": "failure", "title": " Sync failed ", "errors": ["Error: bad sheet", "error:", "  "],
           "warnings": ["WARNING: slow", "[warning] odd", "⚠ [warning] W_CODE @ tables.jsonl:2 | hm"]})",
       {"result: failure: Sync failed", "warning: slow", "[warning] odd",
        "⚠ [warning] W_CODE @ tables.jsonl:2 | hm", "error: bad sheet"}},
  };
  for (const Case& c : cases) EXPECT_EQ(format_result_lines(parse_json(c.record)), c.lines) << c.record;
}

// `normalize_result_issue_line` strips a leading `"severity:"` case-insensitively, trims the rest,
// and returns `nullopt` when nothing remains. Otherwise it prefixes the lowercase severity exactly
// once.
TEST(NormalizeResultIssueLine, SeverityPrefixOnce) {
  struct Case {
    const char* severity;
    const char* text;
    std::optional<std::string> line;
  };
  // A prefix of another severity is not stripped, so `"error: x"` under `"warning"` keeps it. Text
  // in bracket form, including whole diagnostic lines, is returned as given.
  const Case cases[] = {
      {"error", "boom", "error: boom"},
      {"error", "error: boom", "error: boom"},
      {"error", "ERROR:   boom ", "error: boom"},
      {"error", "error:", std::nullopt},
      {"warning", "   ", std::nullopt},
      {"error", "[ERROR] kept", "[ERROR] kept"},
      {"error", "✗ [error] PARSE_ERROR | bad", "✗ [error] PARSE_ERROR | bad"},
      {"warning", "error: x", "warning: error: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_result_issue_line(c.severity, c.text), c.line) << c.text;
}

// `format_status` trims and lowercases its input, and `format_status` always yields exactly one
// span. Success and failure get bold icons in their status colours, `"running"` gets an hourglass
// in primary text, and anything else, including empty, becomes `"? unknown"`.
TEST(FormatStatus, IconsAndColours) {
  struct Case {
    const char* status;
    const char* text;
    const char* token;
    bool bold;
  };
  const Case cases[] = {
      {" Success ", "✓ success", "status.ok.bg", true}, {"failure", "✗ failure", "status.error.bg", true},
      {"RUNNING", "⏳ running", "text.primary", false},  {"pending", "? unknown", "text.primary", false},
      {"", "? unknown", "text.primary", false},
  };
  for (const Case& c : cases) {
    const util::Text text = format_status(c.status);
    EXPECT_EQ(text.plain(), c.text);
    ASSERT_EQ(text.spans().size(), 1u);
    EXPECT_EQ(text.spans()[0].style.fg, util::token_color(c.token)) << c.status;
    EXPECT_EQ(text.spans()[0].style.bold, c.bold) << c.status;
  }
}

TEST(FormatDatetime, LocalTimeWithTwoDigitFields) {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 4;
  local.tm_min = 5;
  local.tm_sec = 9;
  // A `tm_isdst` of -1 lets `mktime` decide daylight saving itself. The round trip through
  // `system_clock` and `file_clock` then shows `format_datetime` prints local time with
  // zero-padded fields.
  local.tm_isdst = -1;
  const auto system = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(format_datetime(std::chrono::file_clock::from_sys(system)), "2026-03-01 04:05:09");
}

// `job_matches` compares the action filter case-insensitively against the trimmed action, so `"
// Sync "` matches `"sync"`, and `"any"` disables a filter.
TEST(JobMatches, FiltersAndSearch) {
  LogJob job;
  job.job_id = "1234-abcd";
  job.action = " Sync ";
  job.status = "success";
  job.summary = "4 files, 12 rows";
  job.stdout_lines = {"Wrote Users"};
  job.stderr_lines = {"deprecated thing"};
  job.event_lines = {"result: success"};
  struct Case {
    LogFilters filters;
    bool shown;
  };
  // The trimmed, case-insensitive search matches the job id, summary, stdout, stderr or event
  // lines. The last row spans two fields with a newline and fails, so fields are not searched as
  // one joined string.
  const Case cases[] = {
      {{"", "any", "any"}, true},
      {{"", "sync", "any"}, true},
      {{"", "validate", "any"}, false},
      {{"", "any", "success"}, true},
      {{"", "any", "failure"}, false},
      {{"  USERS ", "any", "any"}, true},
      {{"deprecated", "sync", "success"}, true},
      {{"ABCD", "any", "any"}, true},
      {{"12 rows", "any", "any"}, true},
      {{"missing", "any", "any"}, false},
      {{"success\nwrote", "any", "any"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(job_matches(job, c.filters), c.shown)
        << c.filters.search << "/" << c.filters.action << "/" << c.filters.status;
  }
}

TEST(ExcludedMessageTypes, ParsingClassifyingAndHiding) {
  // Commas, semicolons and whitespace all separate entries; each entry is lowercased and empty
  // ones are dropped.
  EXPECT_EQ(parse_excluded_message_types(" Warning, DB_TYPE_MISMATCH;info  ,, "),
            (std::set<std::string>{"warning", "db_type_mismatch", "info"}));
  EXPECT_TRUE(parse_excluded_message_types("  ;, ").empty());

  struct Case {
    const char* line;
    std::optional<LineMessageType> type;
    bool hidden;  // by "warning, db_type_mismatch"
  };
  // A diagnostic line yields its severity and lowercased code, while a plain `"error:"` or
  // `"warning:"` prefix yields that severity with an empty code. A prefix before a diagnostic
  // defers to the inner diagnostic, whereas `"stderr:"` and an unknown severity give no type.
  const Case cases[] = {
      {"⚠ [warning] SOME_CODE @ tables.jsonl:3:name | msg", LineMessageType{"warning", "some_code"}, true},
      {"✗ [error] DB_TYPE_MISMATCH @ public.users.id | differs", LineMessageType{"error", "db_type_mismatch"},
       true},
      {"✗ [error] OTHER | x", LineMessageType{"error", "other"}, false},
      {"error: ✗ [error] DB_TYPE_MISMATCH | x", LineMessageType{"error", "db_type_mismatch"}, true},
      {"Warning: something slow", LineMessageType{"warning", ""}, true},
      {"info: ✗ [error] OTHER | x", LineMessageType{"error", "other"}, false},
      {"ERROR: plain", LineMessageType{"error", ""}, false},
      {"stderr: ⚠ [warning] X | y", std::nullopt, false},
      {"✗ [fatal] X | y", std::nullopt, false},
      {"plain output", std::nullopt, false},
  };
  // A line is hidden when its severity or its code is in the set, so the warning severity and the
  // mismatch code hide rows independently.
  const auto types = parse_excluded_message_types("warning, db_type_mismatch");
  for (const Case& c : cases) {
    EXPECT_EQ(extract_line_message_type(c.line), c.type) << c.line;
    EXPECT_EQ(line_is_excluded(c.line, types), c.hidden) << c.line;
    // With an empty exclusion set no line is ever hidden, whatever its type.
    EXPECT_FALSE(line_is_excluded(c.line, {})) << c.line;
  }
}

TEST(ParseDiagnosticLine, PartsAndNonMatches) {
  // The message after the first `" | "` keeps later separators intact, and the `"@"` part becomes
  // the location.
  auto parts = parse_diagnostic_line("✗ [error] PARSE_ERROR @ tables.jsonl:12:name | bad | value");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->icon, "✗");
  EXPECT_EQ(parts->severity, "error");
  EXPECT_EQ(parts->code, "PARSE_ERROR");
  EXPECT_EQ(parts->location, "tables.jsonl:12:name");
  EXPECT_EQ(parts->message, "bad | value");
  // The location is optional; without `"@"`, the code runs straight up to the separator.
  parts = parse_diagnostic_line("i [info] NOTE | just so");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->location, std::nullopt);
  // A line is rejected when it has no message separator, a doubled icon, a capitalised severity or
  // leading whitespace.
  for (const char* line :
       {"✗ [error] CODE", "✗✗ [error] CODE | m", "x [Error] CODE | m", " ✗ [error] C | m"}) {
    EXPECT_FALSE(parse_diagnostic_line(line)) << line;
  }
}

// Using `at()` makes a missing span throw and fail the test instead of reading out of range.
util::Color colour_of(const util::Text& text, std::size_t span = 0) { return text.spans().at(span).style.fg; }

// `render_output_line` leaves ordinary lines' text unchanged and colours them by prefix. Result
// lines are coloured by outcome, and a result mentioning errors counts as a failure even when its
// status says success.
TEST(RenderOutputLine, ColourByKind) {
  struct Case {
    const char* line;
    const char* token;
  };
  const Case cases[] = {
      {"Error: broken", "status.error.bg"},
      {"WARNING: careful", "status.warn.bg"},
      {"status: running", "status.info.bg"},
      {"progress: read: 1/2", "text.accent"},
      {"result: failure", "status.error.bg"},
      {"result: success: 3 errors", "status.error.bg"},
      {"result: success", "status.ok.bg"},
      {"result: done ok", "status.ok.bg"},
      {"result: pending", "status.info.bg"},
      {"stderr: trace", "text.muted"},
      {"plain", "text.primary"},
      {"info: note", "text.primary"},
  };
  for (const Case& c : cases) {
    const util::Text text = render_output_line(c.line);
    EXPECT_EQ(text.plain(), c.line);
    EXPECT_EQ(colour_of(text), util::token_color(c.token)) << c.line;
  }
}

TEST(RenderOutputLine, DiagnosticLinesInParts) {
  // For a diagnostic line the bracketed severity is dropped from the shown text. Icon and code
  // take the severity colour in bold, the location and separators are muted, and the message uses
  // primary text.
  const util::Text text = render_output_line("⚠ [warning] W_CODE @ tables.jsonl:2 | look here");
  EXPECT_EQ(text.plain(), "⚠ W_CODE @ tables.jsonl:2 | look here");
  std::vector<std::pair<std::string, util::Color>> spans;
  for (const util::Span& span : text.spans()) spans.emplace_back(span.text, span.style.fg);
  const auto warn = util::token_color("status.warn.bg");
  const auto muted = util::token_color("text.muted");
  // Adjacent parts of one colour form one span.
  EXPECT_EQ(spans, (std::vector<std::pair<std::string, util::Color>>{
                       {"⚠ W_CODE", warn},
                       {" @ tables.jsonl:2 | ", muted},
                       {"look here", util::token_color("text.primary")}}));
  EXPECT_TRUE(text.spans()[0].style.bold);

  // A prefix before a diagnostic is kept in the text while the inner bracket is dropped, and the
  // first span takes the error colour.
  const util::Text prefixed = render_output_line("error: ✗ [error] E | m");
  EXPECT_EQ(prefixed.plain(), "error: ✗ E | m");
  EXPECT_EQ(colour_of(prefixed), util::token_color("status.error.bg"));
}

}  // namespace
}  // namespace korvel::tui::screens
