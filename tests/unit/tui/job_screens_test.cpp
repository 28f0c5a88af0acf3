// The pieces of the Validate, Sync and XLSX screens that hold rules of their own: the single-line
// diagnostic form, the stage text, the tail, the row count of a store, the sync summary and the
// output path check. The jobs run through the real runner on real temporary projects.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/tui/screens/common/job_screen.hpp"
#include "korvel/tui/screens/sync/sync_job.hpp"
#include "korvel/tui/screens/validate/validate_job.hpp"
#include "korvel/tui/screens/xlsx/xlsx_job.hpp"
#include "korvel/util/files.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;

// Builds a diagnostic source from its parts; the table, constraint and key default to empty.
logic::DiagnosticSource source(std::optional<std::string> sheet, std::optional<long long> row,
                               std::optional<std::string> column, std::optional<std::string> table = {},
                               std::optional<std::string> constraint = {},
                               std::optional<std::string> key = {}) {
  logic::DiagnosticSource s;
  s.sheet_id = std::move(sheet);
  s.row_number = row;
  s.column = std::move(column);
  s.table = std::move(table);
  s.constraint = std::move(constraint);
  s.row_key = std::move(key);
  return s;
}

TEST(ValidateScreenLines, LocationAndDiagnosticLine) {
  struct Case {
    std::optional<logic::DiagnosticSource> source;
    std::string location;
  };
  // With a sheet, the location is "<sheet>.jsonl", then ":row" and ":column" for each one present.
  // With no sheet, or an empty one, the table name is shown, then column=, constraint= and key=
  // for the ones present. No source gives an empty location.
  const Case cases[] = {
      {std::nullopt, ""},
      {source("tables", 12, "name"), "tables.jsonl:12:name"},
      {source("columns", 7, std::nullopt), "columns.jsonl:7"},
      {source("columns", std::nullopt, "Type"), "columns.jsonl:Type"},
      // Without a sheet the database's names are given instead.
      {source(std::nullopt, std::nullopt, "id", "public.users", "users_pkey", "(1,)"),
       "public.users column=id constraint=users_pkey key=(1,)"},
      {source("", std::nullopt, std::nullopt, "public.t"), "public.t"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_location(c.source), c.location);

  // Diagnostic fields in order: code, message, severity, source.
  logic::Diagnostic d{"FK_MISSING", "Table 'x': no such column", logic::Severity::error,
                      source("tables", 3, "FK")};
  // The line is the severity mark, the bracketed severity, the code, " @ location" only when a
  // location exists, then " | " and the message.
  EXPECT_EQ(format_diagnostic_line(d),
            "✗ [error] FK_MISSING @ tables.jsonl:3:FK | Table 'x': no such column");
  d.severity = logic::Severity::warning;
  d.source.reset();
  EXPECT_EQ(format_diagnostic_line(d), "⚠ [warning] FK_MISSING | Table 'x': no such column");
  d.severity = logic::Severity::info;
  EXPECT_EQ(format_diagnostic_line(d), "i [info] FK_MISSING | Table 'x': no such column");
}

TEST(JobScreenParts, StageTextIsTrimmedAndCutAt96Characters) {
  EXPECT_EQ(progress_stage_text("  sync  "), "sync");
  const std::string exact(96, 'a');
  EXPECT_EQ(progress_stage_text(exact), exact);
  // Counted in characters, not bytes.
  std::string long_text;
  // "é" takes two bytes in UTF-8, so 120 of them are 240 bytes but 120 characters. The cut keeps
  // 95 characters and adds an ellipsis, 96 characters in all.
  for (int i = 0; i < 120; ++i) long_text += "é";
  std::string expected;
  for (int i = 0; i < 95; ++i) expected += "é";
  EXPECT_EQ(progress_stage_text(long_text), expected + "…");
}

TEST(JobScreenParts, TailKeepsTheLastLinesAndSkipsRepeatedErrorLinesWhenAsked) {
  OutputTail tail("t", 3);
  // Before the first reset the tail shows a placeholder line.
  EXPECT_EQ(tail.lines(), std::vector<std::string>{"No output yet."});
  jobs::JobState state;
  state.stdout_lines = {"a", "b"};
  state.stderr_lines = {"oops", "oops"};
  tail.reset("[ Running... ]");
  // The flag drops a stderr line equal to one already shown, so "oops" appears once. Lines get a
  // "> " prefix; stdout lines come before stderr lines.
  tail.append_new_lines(state, true);
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"> a", "> b", "> oops"}));
  // Only lines not shown yet are added on the next update.
  state.stdout_lines.push_back("c");
  // The tail remembers how far each list was shown, so only "c" is added; it comes after "oops"
  // because it arrived later. With capacity 3 the oldest line, "a", drops out.
  tail.append_new_lines(state, true);
  EXPECT_EQ(tail.lines(), (std::vector<std::string>{"> b", "> oops", "> c"}));

  OutputTail plain("p", 10);
  plain.reset("[ Running... ]");
  // A fresh tail without the flag takes every line, stdout first, and keeps both repeats. The
  // reset text is not among the returned lines.
  plain.append_new_lines(state);
  EXPECT_EQ(plain.lines(), (std::vector<std::string>{"> a", "> b", "> c", "> oops", "> oops"}));
}

TEST(JobScreenParts, ProgressRowClampsAndShowsEmptyBarWithoutTotal) {
  JobProgressRow row("p");
  // Arguments are current, total and stage: 5 of 4 clamps to 100, 1 of 3 truncates to 33, and a
  // zero total gives 0.
  row.set(5, 4, "sync");
  EXPECT_EQ(row.percent(), 100);
  row.set(1, 3, "x");
  EXPECT_EQ(row.percent(), 33);
  row.set(3, 0, "x");
  EXPECT_EQ(row.percent(), 0);
}

TEST(SyncScreenJob, RowCountSkipsMetaAndBlankLinesAndCountsBrokenOnes) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // tables.jsonl: the _meta record and the two blank lines are skipped, leaving 3 rows.
  util::write_file(data / "tables.jsonl",
                   "{\"_meta\": {\"sheet\": \"tables\"}}\n{\"a\": 1}\n\n  \n{\"a\": 2}\n{\"a\": 3}\n");
  // columns.jsonl counts 2: an unparsable line still counts as a row, and "_meta" inside a value
  // does not mark a meta record.
  util::write_file(data / "columns.jsonl", "not json\n{\"note\": \"a _meta in text\"}\n");
  util::write_file(data / "notes.txt", "{\"a\": 1}\n");
  fs::create_directories(data / "nested.jsonl");
  // Only .jsonl regular files count, which skips notes.txt and the directory named nested.jsonl.
  // The pair is 2 files and 3 + 2 = 5 rows; a missing directory gives zeros.
  EXPECT_EQ(count_data_dir_rows(data), (std::pair<long long, long long>{2, 5}));
  EXPECT_EQ(count_data_dir_rows(dir.path() / "missing"), (std::pair<long long, long long>{0, 0}));
}

// Builds a sync result whose details hold the counts, paths and table lists, with errors named
// E0.. and warnings W0...
jobs::JobResult sync_result(jobs::JobStatus status, std::size_t errors, std::size_t warnings,
                            bool validation_failed, std::vector<std::string> include = {}) {
  jobs::JobResult r;
  r.status = status;
  for (std::size_t i = 0; i < errors; ++i) r.errors.push_back("E" + std::to_string(i));
  for (std::size_t i = 0; i < warnings; ++i) r.warnings.push_back("W" + std::to_string(i));
  r.details.set("data_dir", util::Json("/p/.korvel/data"));
  r.details.set("files_written", util::Json(9));
  r.details.set("total_rows", util::Json(40));
  r.details.set("errors_count", util::Json(static_cast<long long>(errors)));
  r.details.set("warnings_count", util::Json(static_cast<long long>(warnings)));
  if (validation_failed) r.details.set("validation_failed", util::Json(true));
  util::JsonArray list(include.begin(), include.end());
  r.details.set("include_tables", util::Json(std::move(list)));
  r.details.set("exclude_tables", util::Json(util::JsonArray{}));
  return r;
}

TEST(SyncScreenJob, SummaryByResult) {
  struct Case {
    jobs::JobResult result;
    std::string headline, status_class;
    std::size_t tail_lines;
    std::string first_tail;
  };
  // Success with no warnings has an empty tail; 25 warnings give a tail of 20 lines, each ">
  // warning: ". A failure marked validation_failed is reported as a validation failure, any other
  // failure as an error. Both failure cases list only their errors in the tail, not the warning.
  const Case cases[] = {
      {sync_result(jobs::JobStatus::success, 0, 0, false), "✓ Success", "status-ok", 0, ""},
      {sync_result(jobs::JobStatus::success, 0, 25, false), "⚠ Success (with warnings)", "status-warn", 20,
       "> warning: W0"},
      {sync_result(jobs::JobStatus::failure, 2, 1, true), "✗ Validation failed", "status-error", 2,
       "> error: E0"},
      {sync_result(jobs::JobStatus::failure, 1, 0, false), "✗ Error", "status-error", 1, "> error: E0"},
  };
  for (const Case& c : cases) {
    const SummaryRender render = render_summary(c.result, "/fallback");
    ASSERT_FALSE(render.lines.empty());
    EXPECT_EQ(render.lines.front(), c.headline);
    EXPECT_EQ(render.status_class, c.status_class);
    EXPECT_EQ(render.tail_lines.size(), c.tail_lines) << c.headline;
    if (c.tail_lines > 0) {
      EXPECT_EQ(render.tail_lines.front(), c.first_tail);
    }
  }
  const SummaryRender ok =
      render_summary(sync_result(jobs::JobStatus::success, 0, 2, false, {"a", "b"}), "/f");
  // An Include tables line appears because the list is non-empty; the empty exclude list adds no
  // line.
  EXPECT_EQ(ok.lines, (std::vector<std::string>{"⚠ Success (with warnings)", "Files written: 9",
                                                "Total rows: 40", "Errors: 0", "Warnings: 2",
                                                "SSOT dir: /p/.korvel/data", "Include tables: a, b"}));
  // A failure the runner made from an exception has no details: counts come from the lists.
  jobs::JobResult bare;
  bare.status = jobs::JobStatus::failure;
  bare.errors = {"boom"};
  // With no details, the file and row counts fall back to 0, the error and warning counts come
  // from the lists, and the SSOT dir is the fallback path.
  EXPECT_EQ(render_summary(bare, "/f").lines,
            (std::vector<std::string>{"✗ Error", "Files written: 0", "Total rows: 0", "Errors: 1",
                                      "Warnings: 0", "SSOT dir: /f"}));
}

TEST(SyncScreenJob, MissingWorkbookFailsWithoutTouchingTheStore) {
  TempDir dir;
  storage::initialize_project(dir.path());
  util::write_file(dir.path() / ".korvel/data/domains.jsonl", "{\"Domain\": \"core\"}\n");
  jobs::JobRunner runner(dir.path() / "logs");
  const jobs::JobState state = runner.run(
      "sync", [&](jobs::JobEventSink& sink) { return run_sync_job(dir.path(), sink, {"public.users"}, {}); });
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->title, "Sync failed");
  EXPECT_EQ(
      state.result->errors,
      std::vector<std::string>{"XLSX not found. Run 'korvel xlsx' first (or update .korvel/config.toml)."});
  // The store file written before the run is byte-for-byte unchanged.
  EXPECT_EQ(util::read_file(dir.path() / ".korvel/data/domains.jsonl"), "{\"Domain\": \"core\"}\n");
  // The failed result still carries the summary counts in its details.
  EXPECT_EQ(state.result->details.find("files_written")->as_int(), 0);
  EXPECT_EQ(state.result->details.find("errors_count")->as_int(), 1);
}

TEST(ValidateScreenJob, ProgressBridgeNamesItemsAndNeverPassesTheTotal) {
  TempDir dir;
  jobs::JobRunner runner(dir.path());
  const jobs::JobState state = runner.run("validate", [](jobs::JobEventSink& sink) {
    ValidateProgressBridge bridge(sink);
    // Stage total is 2. Each advance moves current by one and names the stage "<stage>: <item>".
    bridge.start_stage("Validate SSOT", 2, "");
    bridge.advance("unique names");
    bridge.advance("indexes");
    // A third advance against a total of 2 keeps current at 2; only the item name changes.
    bridge.advance("extra");
    // A negative total becomes 0, and advances against a zero total report nothing, so "ignored"
    // never reaches the log.
    bridge.start_stage("Empty", -3, "");
    bridge.advance("ignored");
    return jobs::JobResult{};
  });
  // JobProgress takes stage, total, current, so this is the "Empty" stage with zero total and zero
  // current.
  EXPECT_EQ(state.progress, (jobs::JobProgress{"Empty", 0, 0}));
  const std::string log = util::read_file(dir.path() / (state.job_id + ".jsonl"));
  EXPECT_NE(log.find("\"stage\": \"Validate SSOT: indexes\", \"current\": 2, \"total\": 2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"stage\": \"Validate SSOT: extra\", \"current\": 2"), std::string::npos) << log;
  EXPECT_EQ(log.find("ignored"), std::string::npos);
}

TEST(ValidateScreenJob, ParseErrorsEndTheJobWithTheirLines) {
  TempDir dir;
  storage::initialize_project(dir.path());
  // A tables row with only a schema should produce parse errors, which end the job before
  // validation runs.
  util::write_file(dir.path() / ".korvel/data/tables.jsonl", "{\"Schema\": \"public\"}\n");
  jobs::JobRunner runner(dir.path() / "logs");
  const jobs::JobState state = runner.run(
      "validate", [&](jobs::JobEventSink& sink) { return run_validate_job(TARGET_SSOT, dir.path(), sink); });
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->status, jobs::JobStatus::failure);
  EXPECT_EQ(state.result->title, "Validation failed");
  ASSERT_FALSE(state.result->errors.empty());
  // Each error is the single-line diagnostic form, so it starts with the error mark and "[error]
  // ".
  EXPECT_EQ(state.result->errors.front().rfind("✗ [error] ", 0), 0u) << state.result->errors.front();
  EXPECT_EQ(state.result->details.find("errors_count")->as_int(),
            static_cast<long long>(state.result->errors.size()));
  // The parse step writes only its announcement to stdout before the job ends.
  EXPECT_EQ(state.stdout_lines, std::vector<std::string>{"Parsing project structure..."});
}

TEST(XlsxScreenJob, OutputPathReasons) {
  TempDir dir;
  util::write_file(dir.path() / "file", "x");
  // Returns a reason string for a refused path, or nullopt when the workbook can be written.
  EXPECT_EQ(validate_output_path(dir.path() / "missing" / "s.xlsx"), "Parent directory does not exist");
  EXPECT_EQ(validate_output_path(dir.path() / "file" / "s.xlsx"), "Parent path is not a directory");
  EXPECT_EQ(validate_output_path(dir.path() / "s.xlsx"), std::nullopt);
  // An existing workbook is replaced, not refused.
  util::write_file(dir.path() / "s.xlsx", "old");
  EXPECT_EQ(validate_output_path(dir.path() / "s.xlsx"), std::nullopt);
  // Root ignores directory permissions, so the permission case runs only for other users.
  if (::geteuid() != 0) {
    fs::create_directories(dir.path() / "ro");
    ::chmod((dir.path() / "ro").c_str(), 0555);
    EXPECT_EQ(validate_output_path(dir.path() / "ro" / "s.xlsx"), "Permission denied");
    ::chmod((dir.path() / "ro").c_str(), 0755);
  }
}

TEST(XlsxScreenJob, WithoutTemplateConfigurationTheJobFails) {
  TempDir dir;
  storage::initialize_project(dir.path());
  // Removing the template configuration makes the project count as not initialized for the XLSX
  // job.
  fs::remove_all(dir.path() / ".korvel/template-config");
  jobs::JobRunner runner(dir.path() / "logs");
  const fs::path out = dir.path() / "out.xlsx";
  const jobs::JobState state = runner.run("xlsx", [&](jobs::JobEventSink& sink) {
    // Arguments are the template name, the output path, the mode, the project root and the event
    // sink.
    return run_xlsx_job("google", out, MODE_TEMPLATE, dir.path(), sink);
  });
  ASSERT_TRUE(state.result);
  EXPECT_EQ(state.result->title, "XLSX generation failed");
  EXPECT_EQ(state.result->errors,
            std::vector<std::string>{"Project not initialized. Run 'korvel init' first."});
  // The failed job creates no workbook at the output path.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace korvel::tui::screens
