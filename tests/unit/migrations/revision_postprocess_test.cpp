/*
 * Runs the whole revision post-processing on a temporary project built from sheet files and a
 * fixture revision, then checks the rewritten revision, the reference data SQL and the returned
 * outcome. Each test points PATH at a directory that does not exist, so no formatter is found and
 * the text stays predictable. The cases cover a full run and its repeat, a reference data error
 * that is only logged, a manifest error that aborts after earlier edits were saved, and a missing
 * revision.
 */
#include "korvel/migrations/revision_postprocess.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../logic/test_project.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/util/files.hpp"

using namespace korvel::migrations;
using korvel::logic::testing::TempProject;

namespace {

std::string fixture(const std::string& name) {
  // Binary mode keeps the fixture's bytes unchanged on their way into the revision.
  std::ifstream in(std::string(KORVEL_TEST_FIXTURES) + "/migrations/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps formatters on the machine's PATH out of a test, and puts PATH back afterwards.
class PathOverride {
 public:
  explicit PathOverride(const std::string& value) {
    if (const char* old = std::getenv("PATH")) m_old = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { ::setenv("PATH", m_old.c_str(), 1); }

 private:
  std::string m_old;
};

struct Project {
  TempProject project;
  fs::path revision;
  RevisionPostProcessRequest request;

  Project() {
    // country is keyed on code with name as a plain column; its one reference row holds a '%' and
    // a quote, both of which the SQL must escape.
    project.sheet("tables", {R"({"Schema": "sales", "Table": "country", "Domain": "core"})",
                             R"({"Schema": "sales", "Table": "orders", "Domain": "core"})"});
    project.sheet(
        "columns",
        {R"j({"QualifiedTable": "sales.country", "Column": "code", "Type": "varchar(2)", "PK": "1"})j",
         R"({"QualifiedTable": "sales.country", "Column": "name", "Type": "text"})",
         R"({"QualifiedTable": "sales.orders", "Column": "id", "Type": "integer", "PK": "1"})"});
    project.sheet("ref.country", {R"({"code": "FR", "name": "50% d'Europe"})"});
    revision = project.root() / "alembic" / "versions" / "a1b2c3d4e5f6_add_orders.py";
    project.file("alembic/versions/a1b2c3d4e5f6_add_orders.py", fixture("autogen_revision.py"));
    request.revision_file = revision;
    request.project_root = project.root();
    request.alembic_root = project.root() / "alembic";
    request.versions_dir = revision.parent_path();
  }
  std::string text() const { return korvel::util::read_file(revision); }
};

}  // namespace

TEST(RevisionPostProcess, AllStepsInOrderAndSafeToRepeat) {
  Project p;
  PathOverride path((p.project.root() / "no-bin").string());
  const RevisionPostProcessOutcome outcome = post_process_revision(p.request);

  // Only country has a reference sheet, so one SQL file results, listed relative to the project
  // root.
  EXPECT_EQ(outcome.reference_sql_paths, std::vector<std::string>{"alembic/data/reference_data/country.sql"});
  EXPECT_TRUE(outcome.reference_log_lines.empty());
  EXPECT_FALSE(outcome.cycle_warning);
  EXPECT_FALSE(outcome.formatted);
  EXPECT_EQ(outcome.format_failure_detail, "No formatter commands available");

  const std::string text = p.text();
  std::size_t last = 0;
  for (std::string_view part :
       {"load_sql_file, get_project_root = _load_korvel_migration_utils()", "# korvel:ssot-manifest:start",
        "# revision identifiers, used by Alembic.", "# korvel:auto-sequences:start",
        "# korvel:entity-separators ---- country ----",
        "load_sql_file(\"alembic/data/reference_data/country.sql\")", "# ### end Alembic commands ###",
        "def downgrade() -> None:", "DROP SEQUENCE IF EXISTS sales.order_seq"}) {
    // Each marker is searched for from where the previous one was found, so order is checked as
    // well as presence.
    const std::size_t at = text.find(part, last);
    ASSERT_NE(at, std::string::npos) << part << "\n" << text;
    last = at;
  }
  // The quote is doubled for SQL and '%' becomes '%%'; the upsert conflicts on the key column code
  // and updates only name.
  EXPECT_EQ(korvel::util::read_file(p.project.root() / "alembic/data/reference_data/country.sql"),
            "INSERT INTO \"sales\".\"country\" (\"code\", \"name\")\nVALUES\n    ('FR', '50%% d''Europe')\n"
            "ON CONFLICT (\"code\") DO UPDATE SET \"name\" = EXCLUDED.\"name\";\n");

  // Nothing but the revision in versions/: a staging file left there would be read as a revision.
  EXPECT_EQ(std::distance(fs::directory_iterator(p.request.versions_dir), fs::directory_iterator()), 1);

  // A second run over the processed file must leave it byte for byte the same.
  post_process_revision(p.request);
  EXPECT_EQ(p.text(), text);
}

TEST(RevisionPostProcess, ReferenceDataFailureIsReportedNotFatal) {
  Project p;
  PathOverride path((p.project.root() / "no-bin").string());
  // Broken JSON in the reference sheet gives one log line naming the sheet file, and leaves out
  // the reference block, while the manifest is still written.
  p.project.sheet("ref.country", {"{not json"});
  const RevisionPostProcessOutcome outcome = post_process_revision(p.request);
  ASSERT_EQ(outcome.reference_log_lines.size(), 1u);
  EXPECT_EQ(outcome.reference_log_lines[0].rfind("Reference data autoload skipped: Invalid JSON in ", 0), 0u)
      << outcome.reference_log_lines[0];
  EXPECT_NE(outcome.reference_log_lines[0].find("ref.country.jsonl"), std::string::npos);
  EXPECT_TRUE(outcome.reference_sql_paths.empty());
  const std::string text = p.text();
  EXPECT_EQ(text.find("korvel:auto-reference-data"), std::string::npos);
  EXPECT_NE(text.find("ssot_manifest = {"), std::string::npos);
}

TEST(RevisionPostProcess, ManifestFailureStopsAfterTheEarlierSteps) {
  Project p;
  PathOverride path((p.project.root() / "no-bin").string());
  // A broken tables sheet makes the manifest step throw, yet the sequence block and loader import
  // written before it stay in the file.
  p.project.sheet("tables", {"[1, 2"});
  try {
    post_process_revision(p.request);
    FAIL() << "expected AlembicCommandError";
  } catch (const AlembicCommandError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Failed to build ssot_manifest from current SSOT: ", 0), 0u)
        << error.what();
  }
  const std::string text = p.text();
  EXPECT_NE(text.find("# korvel:auto-sequences:start"), std::string::npos);
  EXPECT_NE(text.find("_load_korvel_migration_utils()"), std::string::npos);
  EXPECT_EQ(text.find("ssot_manifest"), std::string::npos);
}

TEST(RevisionPostProcess, UnreadableRevisionIsLeftAlone) {
  Project p;
  PathOverride path((p.project.root() / "no-bin").string());
  // With the revision gone, the call returns normally and does not create the file.
  fs::remove(p.revision);
  const RevisionPostProcessOutcome outcome = post_process_revision(p.request);
  EXPECT_FALSE(fs::exists(p.revision));
  EXPECT_FALSE(outcome.formatted);
}
