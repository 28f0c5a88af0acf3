/*
 * Tests how project diagnostics are built from real temporary projects. build_project_diagnostics
 * takes the project root, a log directory and a database probe, and returns a checklist, a
 * not-initialized flag, any configuration error and a summary of the last job. The probe is
 * injected, so no database is needed; recording lambdas show it is not called when the project is
 * missing or its config fails. read_last_job_summary picks the newest .jsonl log and folds its
 * meta, status and result lines into one summary, and job_status_state maps that status to a
 * checklist state with its prefix and style class.
 */
#include "korvel/tui/screens/project/project_diagnostics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "../storage/temp_dir.hpp"
#include "korvel/storage/init.hpp"

namespace korvel::tui::screens {
namespace {

using storage::testing::TempDir;
using support::CheckState;
using support::StatusItem;

// Creates parent directories first and writes in binary mode, so the bytes land as given,
// including the invalid byte in one case below.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Moves a file's modification time into the past, so the choice of the newest log is
// deterministic.
void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// Stands in for the database check with a fixed warning row, so the last checklist row never
// depends on a server.
StatusItem fake_database(const storage::KorvelToolConfig&) {
  return {"Database connection: not configured", CheckState::warn};
}

// Renders each row as "<state> <label>", e.g. "ok Config loaded", so a whole checklist compares as
// one vector.
std::vector<std::string> labels(const ProjectDiagnostics& diagnostics) {
  std::vector<std::string> out;
  for (const StatusItem& row : diagnostics.checklist)
    out.push_back(std::string(support::to_string(row.state)) + " " + row.label);
  return out;
}

// Without .korvel/ the checklist stops at that one error row. The last job is still read from the
// given log directory, and the database probe never runs.
TEST(ProjectDiagnostics, NotInitialisedStillReadsTheLastJob) {
  TempDir dir;
  write_text(dir.path() / "logs" / "job-1.jsonl", R"({"type": "meta", "title": "sync"})"
                                                  "\n");
  bool probed = false;
  const ProjectDiagnostics diagnostics =
      build_project_diagnostics(dir.path(), dir.path() / "logs", [&](const storage::KorvelToolConfig&) {
        probed = true;
        return StatusItem{};
      });
  EXPECT_TRUE(diagnostics.not_initialized);
  EXPECT_EQ(labels(diagnostics), std::vector<std::string>{"error .korvel/ directory"});
  ASSERT_TRUE(diagnostics.last_job);
  EXPECT_EQ(diagnostics.last_job->title, "sync");
  EXPECT_FALSE(probed);
}

// A freshly initialized project gives seven rows in a fixed order. The workbook does not exist
// yet, so only the XLSX row is an error, and the database row is whatever the probe returns.
TEST(ProjectDiagnostics, FreshProjectWithoutWorkbook) {
  TempDir dir;
  storage::initialize_project(dir.path());
  const ProjectDiagnostics diagnostics =
      build_project_diagnostics(dir.path(), dir.path() / ".korvel/output/logs", fake_database);
  EXPECT_FALSE(diagnostics.not_initialized);
  EXPECT_EQ(diagnostics.config_error, std::nullopt);
  EXPECT_EQ(labels(diagnostics), (std::vector<std::string>{
                                     "ok .korvel/ directory",
                                     "ok Config loaded",
                                     "ok SSOT data dir: .korvel/data (0 files)",
                                     "error XLSX path: .korvel/output/schema.xlsx",
                                     "ok Output dir: .korvel/output",
                                     "ok Alembic env: alembic",
                                     "warn Database connection: not configured",
                                 }));
  // The project's log directory has no job logs, so there is no last job.
  EXPECT_EQ(diagnostics.last_job, std::nullopt);
}

TEST(ProjectDiagnostics, FilesCreatedElsewhereShowUpOnTheNextBuild) {
  TempDir dir;
  storage::initialize_project(dir.path());
  write_text(dir.path() / ".korvel/data/tables.jsonl", "{}\n");
  write_text(dir.path() / ".korvel/data/columns.jsonl", "{}\n");
  write_text(dir.path() / ".korvel/data/notes.txt", "x");
  write_text(dir.path() / ".korvel/data/nested/domains.jsonl", "{}\n");
  write_text(dir.path() / ".korvel/output/schema.xlsx", "PK");
  fs::remove(dir.path() / "alembic/env.py");
  fs::remove_all(dir.path() / "alembic/versions");
  const auto rows = labels(build_project_diagnostics(dir.path(), dir.path() / "logs", fake_database));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[2], "ok SSOT data dir: .korvel/data (2 files)");
  EXPECT_EQ(rows[3], "ok XLSX path: .korvel/output/schema.xlsx");
  EXPECT_EQ(rows[5], "error Alembic env not configured: alembic (missing: env.py, versions/)");
}

// Paths come from config.toml. The absolute output_dir is shown as it stands. The relative data
// dir is shown as written and counted as an error because it does not exist. The Alembic env is
// the directory of alembic_ini_file ("db"), where all four items are missing.
TEST(ProjectDiagnostics, ConfiguredPathsOutsideTheRootAndMissingOnes) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path root = dir.path() / "app";
  fs::create_directories(root);
  storage::initialize_project(root);
  // Replaces the config written by initialize_project with one that moves all three paths.
  write_text(root / ".korvel/config.toml",
             "[paths]\n"
             "output_dir = \"" +
                 (elsewhere.path() / "out").string() +
                 "\"\n"
                 "ssot_data_dir = \"schema/data\"\n"
                 "alembic_ini_file = \"db/alembic.ini\"\n");
  const auto rows = labels(build_project_diagnostics(root, root / "logs", fake_database));
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[2], "error SSOT data dir: schema/data (0 files)");
  EXPECT_EQ(rows[4], "error Output dir: " + (elsewhere.path() / "out").string());
  EXPECT_EQ(rows[5],
            "error Alembic env not configured: db (missing: env.py, script.py.mako, alembic.ini, versions/)");
}

// A TOML parse failure ends the checklist after "Config load failed" and keeps a non-empty error
// message, and no database probe runs.
TEST(ProjectDiagnostics, ConfigurationErrorStopsTheChecklist) {
  TempDir dir;
  storage::initialize_project(dir.path());
  write_text(dir.path() / ".korvel/config.toml", "[paths\n");
  bool probed = false;
  const ProjectDiagnostics diagnostics =
      build_project_diagnostics(dir.path(), dir.path() / "logs", [&](const storage::KorvelToolConfig&) {
        probed = true;
        return StatusItem{};
      });
  EXPECT_EQ(labels(diagnostics),
            (std::vector<std::string>{"ok .korvel/ directory", "error Config load failed"}));
  ASSERT_TRUE(diagnostics.config_error);
  EXPECT_FALSE(diagnostics.config_error->empty());
  EXPECT_FALSE(probed);
}

// Each case writes one log named job.jsonl, so job_id and the fallback title are always "job". The
// result line's status and title win over the meta and status lines. An empty title, or one equal
// to the stem, falls back to the meta title or the stem. With neither a result status nor a status
// line, the status is "pending". Details counts override list lengths only when details is an
// object. Lines that are not JSON objects are skipped.
TEST(LastJobSummary, FromTheNewestLog) {
  struct Case {
    const char* name;
    std::string text;
    LastJobSummary summary;
  };
  const Case cases[] = {
      {"success with one warning",
       R"({"type": "meta", "title": "sync", "action": "sync"})"
       "\n"
       R"({"type": "status", "status": "running"})"
       "\n"
       R"({"type": "result", "status": "success", "title": "Sync done", "errors": [], "warnings": ["w"]})"
       "\n",
       {"job", "Sync done", "success", 0, 1}},
      {"no result and no status",
       R"({"type": "meta", "title": ""})"
       "\n",
       {"job", "job", "pending", 0, 0}},
      {"status only, meta title",
       R"({"type": "meta", "title": "xlsx"})"
       "\n"
       R"({"type": "status", "status": "running"})",
       {"job", "xlsx", "running", 0, 0}},
      {"details override list lengths; result title equal to the stem gives the meta title",
       R"({"type": "meta", "title": "validate"})"
       "\n"
       R"({"type": "result", "title": "job", "errors": ["a"], "details": {"errors_count": 5, "warnings_count": 2}})",
       {"job", "validate", "pending", 5, 2}},
      {"non-object details and garbage lines",
       "garbage\n[1]\n"
       R"({"type": "result", "status": "failure", "errors": ["a", "b"], "details": [1]})",
       {"job", "job", "failure", 2, 0}},
      {"undecodable bytes dropped",
       "{\"type\": \"meta\", \"title\": \"gen\xff:models\"}\n",
       {"job", "gen:models", "pending", 0, 0}},
  };
  // Each case gets its own directory, so its log is the only candidate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "job.jsonl", c.text);
    EXPECT_EQ(read_last_job_summary(dir.path()), c.summary);
  }
}

// A missing directory, a file with another extension and a directory named like a log all give
// nothing. Among real logs the newest one wins, even a log without a meta line, whose title then
// falls back to its stem and whose status stays pending.
TEST(LastJobSummary, NewestFileWinsAndNothingWithoutLogs) {
  TempDir dir;
  EXPECT_EQ(read_last_job_summary(dir.path() / "missing"), std::nullopt);
  write_text(dir.path() / "notes.txt", "x");
  fs::create_directories(dir.path() / "dir.jsonl");
  EXPECT_EQ(read_last_job_summary(dir.path()), std::nullopt);
  write_text(dir.path() / "older.jsonl", R"({"type": "meta", "title": "a"})");
  write_text(dir.path() / "startup_metrics.jsonl", R"({"stage": "boot"})");
  set_age(dir.path() / "older.jsonl", 60);
  const auto summary = read_last_job_summary(dir.path());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->job_id, "startup_metrics");
  EXPECT_EQ(summary->title, "startup_metrics");
  EXPECT_EQ(summary->status, "pending");
}

// The log is built past 2,000,000 bytes: a meta line at the start, about 70,000 bytes of filler, a
// late meta and a failing result, more filler, and a final status line. The summary takes its
// title from the head and its status from the tail. The late meta and the result in the middle are
// never seen, so errors_count stays 0.
TEST(LastJobSummary, LongLogReadsOnlyItsHeadAndTail) {
  TempDir dir;
  const std::string filler_line = R"({"type": "stdout", "line": ")" + std::string(1000, 'x') + "\"}\n";
  std::string text;
  text += R"({"type": "meta", "title": "import"})"
          "\n";
  while (text.size() < 70000) text += filler_line;
  // Past the head: not read for the title.
  text += R"({"type": "meta", "title": "late title"})"
          "\n";
  text += R"({"type": "result", "status": "failure", "title": "early result", "errors": ["e"]})"
          "\n";
  while (text.size() < 2'000'000) text += filler_line;
  text += R"({"type": "status", "status": "success"})"
          "\n";
  write_text(dir.path() / "big.jsonl", text);
  const auto summary = read_last_job_summary(dir.path());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->title, "import");
  EXPECT_EQ(summary->status, "success");
  EXPECT_EQ(summary->errors_count, 0);

  // A result line cut by the start of the tail chunk is not read.
  std::string cut;
  cut += R"({"type": "meta", "title": "sync"})"
         "\n";
  // One result line of over 600,000 bytes makes up nearly the whole file. The status stays pending
  // and the title still comes from the meta line at the head.
  const std::string result = R"({"type": "result", "status": "failure", "title": "cut", "errors": [")" +
                             std::string(600000, 'e') + "\"]}\n";
  cut += result;
  write_text(dir.path() / "big.jsonl", cut);
  const auto cut_summary = read_last_job_summary(dir.path());
  ASSERT_TRUE(cut_summary);
  EXPECT_EQ(cut_summary->status, "pending");
  EXPECT_EQ(cut_summary->title, "sync");
}

// job_status_state trims and case-folds the status. Success without warnings is ok, and success
// with any warning is warn. Pending, running and cancelled are warn; failure and an empty status
// are errors. Each state has one prefix and one style class.
TEST(JobStatusState, StatesPrefixesAndClasses) {
  struct Case {
    const char* status;
    std::int64_t warnings;
    CheckState state;
    const char* prefix;
    const char* css;
  };
  const Case cases[] = {
      {"success", 0, CheckState::ok, "✓", "status-ok"},
      {" SUCCESS ", 1, CheckState::warn, "⚠", "status-warn"},
      {"pending", 0, CheckState::warn, "⚠", "status-warn"},
      {"running", 0, CheckState::warn, "⚠", "status-warn"},
      {"cancelled", 0, CheckState::warn, "⚠", "status-warn"},
      {"failure", 0, CheckState::error, "✗", "status-error"},
      {"", 0, CheckState::error, "✗", "status-error"},
  };
  for (const Case& c : cases) {
    const CheckState state = job_status_state(c.status, c.warnings);
    EXPECT_EQ(state, c.state) << c.status;
    EXPECT_EQ(status_prefix(state), c.prefix);
    EXPECT_EQ(status_class(state), c.css);
  }
}

}  // namespace
}  // namespace korvel::tui::screens
