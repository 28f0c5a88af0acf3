// run_import against the test server: progress stages, metrics and the warnings of failed runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "korvel/db/import.hpp"
#include "pg_test_support.hpp"

namespace korvel::db {
namespace {

namespace fs = std::filesystem;

// Records every progress call: stages[i] holds the name and total given to the i-th start_stage,
// and labels[i] holds the labels advanced while that stage was the latest, so tests compare both
// by index.
class RecordingSink final : public util::ProgressSink {
 public:
  void start_stage(std::string_view name, long long total, std::string_view) override {
    stages.emplace_back(std::string(name), total);
    // Opening an empty list here keeps labels as long as stages, which is what lets advance write
    // into back().
    labels.emplace_back();
  }
  void advance(std::string_view label) override { labels.back().emplace_back(label); }

  std::vector<std::pair<std::string, long long>> stages;
  std::vector<std::vector<std::string>> labels;
};

// Gives a test a fresh project root holding an empty .korvel directory, and deletes the whole tree
// when the object goes out of scope.
class TempProject {
 public:
  TempProject() {
    std::string pattern = (fs::temp_directory_path() / "korvel-import-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX of the writable buffer in place and creates the
    // directory, so each call gets its own path.
    m_root = ::mkdtemp(pattern.data());
    fs::create_directories(m_root / ".korvel");
  }
  ~TempProject() {
    std::error_code ec;
    fs::remove_all(m_root, ec);
  }
  const fs::path& root() const { return m_root; }

 private:
  fs::path m_root;
};

class ImportRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the server variables s_db stays null; the server tests begin with
    // KORVEL_REQUIRE_TEST_PG, so they skip before config() would read it.
    if (!testing::test_server_settings()) return;
    s_db = new testing::ScratchDatabase("korvel_import_unit");
    Connection conn = s_db->connect();
    // The expected numbers below come from this script: two tables with six columns in all, one
    // enum with the labels ok and meh, two explicit indexes of which ix_item_expr is on an
    // expression, an unnamed CHECK that PostgreSQL names item_qty_check, and kind with two rows
    // for the ref-table export.
    conn.execute_script(R"sql(
      CREATE TYPE mood AS ENUM ('ok', 'meh');
      CREATE TABLE kind (code text PRIMARY KEY, happy boolean);
      CREATE TABLE item (id integer PRIMARY KEY, m mood, qty integer CHECK (qty > 0), kind text REFERENCES kind (code));
      CREATE INDEX ix_item_expr ON item ((qty + 1));
      CREATE INDEX ix_item_qty ON item (qty);
      INSERT INTO kind VALUES ('a', true), ('b', NULL);
    )sql");
  }
  static void TearDownTestSuite() {
    delete s_db;
    s_db = nullptr;
  }

  storage::KorvelDbConfig config() const {
    const ConnectionSettings& s = s_db->settings();
    storage::KorvelDbConfig cfg;
    cfg.host = s.host;
    cfg.port = s.port;
    cfg.database = s.database;
    cfg.user = s.user;
    cfg.password = s.password;
    return cfg;
  }

  static testing::ScratchDatabase* s_db;
};

testing::ScratchDatabase* ImportRun::s_db = nullptr;

ImportRequest make_request(const fs::path& root, const storage::KorvelDbConfig& db,
                           std::vector<std::string> schemas) {
  ImportRequest request;
  request.project_root = root;
  request.db = db;
  request.schemas = std::move(schemas);
  return request;
}

TEST_F(ImportRun, ReportsEveryStageAndCountsWhatItWrote) {
  KORVEL_REQUIRE_TEST_PG();
  TempProject project;
  RecordingSink sink;
  ImportRequest request = make_request(project.root(), config(), {"public"});
  request.ref_tables = {"kind"};
  request.progress = &sink;
  ImportResult result = run_import(request);
  ASSERT_TRUE(result.ok()) << (result.diagnostics.empty() ? "" : result.diagnostics.front().message);
  // The first field is the schema count, as the last test shows; the second and third match the
  // two tables and six columns of the script.
  EXPECT_EQ(result.metrics, (ImportMetrics{1, 2, 6, 1, 1, 1}));
  // The index stage announces both explicit indexes as its total, although ix_item_expr is later
  // skipped with a warning.
  EXPECT_EQ(sink.stages, (std::vector<std::pair<std::string, long long>>{{"Import tables", 2},
                                                                         {"Import columns", 6},
                                                                         {"Import enums", 2},
                                                                         {"Import indexes", 2},
                                                                         {"Import ref tables", 1}}));
  // Table labels are schema-qualified and come in name order; the labels of the index stage are
  // not checked.
  EXPECT_EQ(sink.labels[0], (std::vector<std::string>{"public.item", "public.kind"}));
  EXPECT_EQ(sink.labels[1].front(), "public.item.id");
  // Enum labels keep the declaration order of the type and are written as type:label.
  EXPECT_EQ(sink.labels[2], (std::vector<std::string>{"public.mood:ok", "public.mood:meh"}));
  EXPECT_EQ(sink.labels[4], (std::vector<std::string>{"public.kind"}));
  // The project has no tech.checks rules, so the CHECK is reported as skipped; in this successful
  // run its warning precedes the index warning.
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{
                "skipped reusable check public.item.item_qty_check: tech.checks is empty",
                "skipped index public.item.ix_item_expr: expression index is not supported"}));
  // Each ref table is exported to a file named ref.<table>.jsonl in the data directory.
  EXPECT_TRUE(fs::exists(project.root() / ".korvel" / "data" / "ref.kind.jsonl"));
}

TEST_F(ImportRun, RejectedValidationKeepsTheStoreAndListsIndexWarningsFirst) {
  KORVEL_REQUIRE_TEST_PG();
  TempProject project;
  // A domains sheet that does not parse makes the staged store fail.
  fs::create_directories(project.root() / ".korvel" / "data");
  std::ofstream(project.root() / ".korvel" / "data" / "domains.jsonl")
      << "{\"Description\": \"no domain\"}\n";
  std::vector<logic::Diagnostic> asked;
  ImportRequest request = make_request(project.root(), config(), {"public"});
  // The data directory already exists here because of the domains sheet, and the run is allowed to
  // overwrite it.
  request.confirm_overwrite = true;
  // Records any diagnostics offered for confirmation and declines them; the test expects this
  // never to be called.
  request.confirm_validation_errors = [&](const std::vector<logic::Diagnostic>& d) {
    asked = d;
    return false;
  };
  ImportResult result = run_import(request);
  EXPECT_EQ(result.status, ImportStatus::failed);
  EXPECT_EQ(result.exit_code(), 1);
  EXPECT_TRUE(asked.empty());  // parse failures are not offered for confirmation
  ASSERT_FALSE(result.diagnostics.empty());
  EXPECT_EQ(result.diagnostics.front().code, "PARSE_ERROR");
  // In this failed run the index warning comes first and has no "skipped index" prefix, unlike in
  // the successful run above.
  EXPECT_EQ(result.warnings, (std::vector<std::string>{
                                 "public.item.ix_item_expr: expression index is not supported",
                                 "skipped reusable check public.item.item_qty_check: tech.checks is empty"}));
  EXPECT_EQ(result.metrics.ref_tables, 0);
  // Neither a new tables sheet nor any directory whose name starts with data.import- may be left
  // behind; rfind at position 0 is a starts-with test.
  EXPECT_FALSE(fs::exists(project.root() / ".korvel" / "data" / "tables.jsonl"));
  for (const auto& entry : fs::directory_iterator(project.root() / ".korvel")) {
    EXPECT_EQ(entry.path().filename().string().rfind("data.import-", 0), std::string::npos);
  }
}

// Runs without the server check: each case is expected to be rejected before any connection, using
// a default KorvelDbConfig whose connection fields are unset.
TEST_F(ImportRun, InputProblemsStopBeforeTheDatabase) {
  TempProject project;
  struct Case {
    std::vector<std::string> schemas;
    std::vector<std::string> configured_schemas;  // database.import_schemas
    std::vector<std::string> excludes;
    std::string code;
    // The expected first metrics field is the number of schemas the run settled on: the requested
    // ones when any are given, otherwise import_schemas.
    long long schema_count;
  };
  const Case cases[] = {
      {{}, {}, {}, "IMPORT_SCHEMAS_REQUIRED", 0},
      {{"public"}, {}, {"a..b"}, "IMPORT_EXCLUDE_TABLES_INVALID", 1},
      {{"public"}, {}, {"t"}, "IMPORT_CONFIG_ERROR", 1},
      // No schemas asked for: the configured ones are imported (and so the settings are checked).
      {{}, {"public", "sales"}, {}, "IMPORT_CONFIG_ERROR", 2},
      // Asked-for schemas win over the configured ones.
      {{"public"}, {"a", "b", "c"}, {}, "IMPORT_CONFIG_ERROR", 1},
  };
  for (const auto& c : cases) {
    storage::KorvelDbConfig db;
    db.import_schemas = c.configured_schemas;
    ImportRequest request = make_request(project.root(), db, c.schemas);
    request.exclude_tables = c.excludes;
    ImportResult result = run_import(request);
    EXPECT_EQ(result.status, ImportStatus::invalid_input);
    ASSERT_EQ(result.diagnostics.size(), 1u);
    EXPECT_EQ(result.diagnostics[0].code, c.code);
    EXPECT_EQ(result.metrics, (ImportMetrics{c.schema_count}));
    // The data directory is still reported when the input is rejected.
    EXPECT_EQ(result.data_dir, project.root() / ".korvel" / "data");
  }
}

}  // namespace
}  // namespace korvel::db
