// The Codegen and Import screens' pure parts: the summary texts, the output-directory checks,
// the store counts and the progress bridge.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/screens/codegen/codegen_job.hpp"
#include "korvel/tui/screens/codegen/codegen_screen.hpp"
#include "korvel/tui/screens/import/import_job.hpp"
#include "korvel/tui/screens/import/import_screen.hpp"

namespace korvel::tui::screens {
namespace {

namespace fs = std::filesystem;

// A scratch directory under the system temp path, named from two random_device draws and deleted
// with its contents when the object goes away.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    m_path = fs::temp_directory_path() / ("korvel-screens-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(m_path);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(m_path, ignored);
  }
  const fs::path& path() const { return m_path; }
  void write(const fs::path& relative, const std::string& text) const {
    // Creates any missing parent directories, so a nested relative path such as full/sub/a.txt can
    // be written in one call.
    fs::create_directories((m_path / relative).parent_path());
    std::ofstream(m_path / relative, std::ios::binary) << text;
  }

 private:
  fs::path m_path;
};

// Builds a successful codegen result whose details carry numbered names (m0.py… and s0.py…), both
// counts, the fixed output directory /p/models and overwrite set to false; the summary shows that
// last value as Overwrite existing: no.
jobs::JobResult codegen_success(int created, int skipped, std::vector<std::string> warnings) {
  jobs::JobResult result;
  result.title = "Codegen completed";
  util::JsonArray created_files, skipped_files;
  for (int i = 0; i < created; ++i) created_files.emplace_back("m" + std::to_string(i) + ".py");
  for (int i = 0; i < skipped; ++i) skipped_files.emplace_back("s" + std::to_string(i) + ".py");
  result.details.set("output_dir", "/p/models");
  result.details.set("created_files", created_files);
  result.details.set("skipped_files", skipped_files);
  result.details.set("created_count", created);
  result.details.set("skipped_count", skipped);
  result.details.set("overwrite", false);
  result.warnings = std::move(warnings);
  return result;
}

TEST(CodegenSummary, ListsAreCutAtTheirLimits) {
  // Eleven created files show the first ten plus "... (1 more)", seven skipped files show six plus
  // one more, and six warnings show five plus one more. The warnings also make the status
  // STATUS_WARN and switch the heading to its warning form.
  const CodegenSummary summary =
      codegen_summary(codegen_success(11, 7, {"w1", "w2", "w3", "w4", "w5", "w6"}), "/typed");
  EXPECT_EQ(summary.status_class, STATUS_WARN);
  // The Output dir line comes from the result's details (/p/models), not from the typed /typed
  // argument.
  const std::vector<std::string> expected = {"⚠ Success (with warnings)",
                                             "Files created: 11",
                                             "Files skipped: 7",
                                             "Overwrite existing: no",
                                             "Output dir: /p/models",
                                             "",
                                             "Generated files:",
                                             "- m0.py",
                                             "- m1.py",
                                             "- m2.py",
                                             "- m3.py",
                                             "- m4.py",
                                             "- m5.py",
                                             "- m6.py",
                                             "- m7.py",
                                             "- m8.py",
                                             "- m9.py",
                                             "- ... (1 more)",
                                             "",
                                             "Skipped files:",
                                             "- s0.py",
                                             "- s1.py",
                                             "- s2.py",
                                             "- s3.py",
                                             "- s4.py",
                                             "- s5.py",
                                             "- ... (1 more)",
                                             "",
                                             "Warnings:",
                                             "- w1",
                                             "- w2",
                                             "- w3",
                                             "- w4",
                                             "- w5",
                                             "- ... (1 more)"};
  EXPECT_EQ(summary.lines, expected);
}

TEST(CodegenSummary, PlainSuccessAndFailure) {
  // With nothing created, skipped or warned, the summary stops after the five header lines, and no
  // empty list sections are printed.
  CodegenSummary ok = codegen_summary(codegen_success(0, 0, {}), "/typed");
  EXPECT_EQ(ok.status_class, STATUS_OK);
  EXPECT_EQ(ok.lines, (std::vector<std::string>{"✓ Success", "Files created: 0", "Files skipped: 0",
                                                "Overwrite existing: no", "Output dir: /p/models"}));

  jobs::JobResult failed;
  failed.status = jobs::JobStatus::failure;
  failed.errors = {"first", "second"};
  // A failed result carries no details, so the typed directory is shown instead, and only the
  // first of the errors is listed.
  CodegenSummary error = codegen_summary(failed, "/typed");
  EXPECT_EQ(error.status_class, STATUS_ERROR);
  EXPECT_EQ(error.lines, (std::vector<std::string>{"✗ Error", "Output dir: /typed", "Error: first"}));
  failed.errors.clear();
  // With no errors there is no Error line at all.
  EXPECT_EQ(codegen_summary(failed, "/typed").lines,
            (std::vector<std::string>{"✗ Error", "Output dir: /typed"}));
}

TEST(CodegenOutputDir, ReasonsAndFiles) {
  TempDir dir;
  dir.write("file", "x");
  fs::create_directories(dir.path() / "empty" / "deeper");
  dir.write("full/sub/a.txt", "x");
  struct Case {
    fs::path path;
    std::optional<std::string> reason;
    bool has_files;
  };
  // A new path, or one holding only empty subdirectories, passes with no files. A plain file, a
  // missing parent and a parent that is a file each yield their own reason.
  const Case cases[] = {
      {dir.path() / "new", std::nullopt, false},
      {dir.path() / "empty", std::nullopt, false},  // only empty subdirectories: no files
      {dir.path() / "full", std::nullopt, true},
      {dir.path() / "file", "Path is not a directory", false},
      {dir.path() / "missing" / "models", "Parent directory does not exist", false},
      {dir.path() / "file" / "models", "Parent path is not a directory", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_output_dir(c.path), c.reason) << c.path;
    EXPECT_EQ(has_output_files(c.path), c.has_files) << c.path;
  }
  // Root ignores directory permissions, so the Permission denied cases would not hold there and
  // are skipped.
  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0555);
    // A new directory under an unwritable parent is denied too. The mode is set back to 0755
    // afterwards so that TempDir can delete the tree; using EXPECT rather than ASSERT keeps that
    // restore reachable when a check fails.
    EXPECT_EQ(validate_output_dir(dir.path() / "locked"), "Permission denied");
    EXPECT_EQ(validate_output_dir(dir.path() / "locked" / "models"), "Permission denied");
    ::chmod((dir.path() / "locked").c_str(), 0755);
  }
}

TEST(ImportMetrics, CountsDataRowsAndDistinctEnums) {
  TempDir dir;
  // The _meta line, the empty line and the whitespace-only line are skipped, while a, b and the
  // line that is not JSON count, giving 3.
  dir.write("tables.jsonl", "{\"_meta\": {}}\n{\"Table\": \"a\"}\n\n   \nnot json\n{\"Table\": \"b\"}\n");
  dir.write("columns.jsonl", "{\"Column\": \"x\"}\n");
  // Distinct QualifiedEnum values outside _meta are counted: public.mood appears three times but
  // counts once, plus sales.kind, giving 2; the entry with an empty name and the broken line add
  // none.
  dir.write("tech.enums.jsonl",
            "{\"_meta\": {\"QualifiedEnum\": \"meta.enum\"}}\n"
            "{\"QualifiedEnum\": \"public.mood\", \"EnumValue\": \"a\"}\n"
            "{\"QualifiedEnum\": \"public.mood\", \"EnumValue\": \"b\"}\n"
            "{\"QualifiedEnum\": \"public.mood\", \"EnumValue\": \"c\"}\n"
            "{\"QualifiedEnum\": \"\"}\nbroken\n{\"QualifiedEnum\": \"sales.kind\"}\n");
  dir.write("ref.currency.jsonl", "{}\n");
  dir.write("ref.kind.jsonl", "{}\n");
  // ref..jsonl has nothing between its dots and ref.folder.jsonl is a directory, so only currency
  // and kind count as ref tables.
  dir.write("ref..jsonl", "{}\n");
  fs::create_directories(dir.path() / "ref.folder.jsonl");
  const SsotMetrics metrics = read_ssot_metrics(dir.path());
  EXPECT_EQ(metrics.tables, 3);  // the line that is not JSON counts
  EXPECT_EQ(metrics.columns, 1);
  EXPECT_EQ(metrics.domains, 2);
  EXPECT_EQ(metrics.ref_tables, 2);
  // A missing directory gives zero counts rather than an error.
  EXPECT_EQ(read_ssot_metrics(dir.path() / "missing").tables, 0);
}

TEST(ImportDbSummary, IconAndClassByState) {
  ImportContext context;
  context.db_host = "db.local";
  context.db_port = "5432";
  context.db_user = "me";
  // With fields still missing, the summary is a warning, and the unset database name is shown as
  // -.
  context.db_missing_fields = {"database", "password"};
  ImportDbSummary incomplete = import_db_summary(context);
  EXPECT_EQ(incomplete.text, "⚠ Host: db.local  Port: 5432  Database: -  User: me");
  EXPECT_EQ(incomplete.status_class, STATUS_WARN);

  context.db_configured = true;
  context.db_name = "shop";
  context.db_connection_error = "[Errno 111] Connection refused";
  EXPECT_EQ(import_db_summary(context).status_class, STATUS_ERROR);
  // ✗ is three bytes in UTF-8, so the first three bytes hold the whole icon.
  EXPECT_EQ(import_db_summary(context).text.substr(0, 3), "✗");
  context.db_connection_error.reset();
  EXPECT_EQ(import_db_summary(context).text, "✓ Host: db.local  Port: 5432  Database: shop  User: me");
}

TEST(ImportProgressBridge, StagesAndItemsBecomeProgress) {
  TempDir dir;
  jobs::JobState state;
  std::vector<jobs::JobProgress> seen;
  // The sink writes events to job.jsonl in the scratch directory and calls back with the job state
  // each time, so seen records every progress value that is reported.
  jobs::JobEventSink sink(state, dir.path() / "job.jsonl",
                          [&](const jobs::JobState& s) { seen.push_back(s.progress); });
  ImportProgressBridge bridge(sink);
  bridge.start_stage("Import tables", 2, "");
  bridge.advance("public.a");
  bridge.advance("public.b");
  // Each advance reports the stage name plus the item, and the count so far; the third advance
  // passes the total of 2 and stays at 2.
  bridge.advance("public.c");  // past the total: stays at the total
  bridge.start_stage("Import ref tables", 0, "");
  // With a total of 0, the stage start is reported, but advance reports nothing, so no entry
  // follows it.
  bridge.advance("ignored");  // no items: nothing reported
  const std::vector<jobs::JobProgress> expected = {{"Import tables", 2, 0},
                                                   {"Import tables: public.a", 2, 1},
                                                   {"Import tables: public.b", 2, 2},
                                                   {"Import tables: public.c", 2, 2},
                                                   {"Import ref tables", 0, 0}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace korvel::tui::screens
