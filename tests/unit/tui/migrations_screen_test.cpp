// The Migrations screen's own rules: the lineage fields read out of verify messages, shortened
// values, the history rows under search and filter, the plan text, the one-step downgrade
// target, the table lists, the operation job through the real runner, and the screen itself on
// real temporary projects whose Alembic environment is incomplete or missing.

#include "korvel/tui/screens/migrations/migrations_screen.hpp"

#include <gtest/gtest.h>

#include "../storage/temp_dir.hpp"
#include "korvel/migrations/errors.hpp"
#include "korvel/storage/init.hpp"
#include "korvel/tui/jobs/job_runner.hpp"
#include "korvel/tui/screens/migrations/migrations_view.hpp"
#include "korvel/util/files.hpp"
#include "screen_test_support.hpp"

namespace korvel::tui::screens {
namespace {

using migrations::MigrationPlan;
using migrations::MigrationStatus;
using migrations::RevisionItem;
using storage::testing::TempDir;

// A 64-character fingerprint of one repeated letter, long enough that short_value cuts it to ten
// characters plus "...".
const std::string k_fp(64, 'a');

// Each case pairs a message and a field name with the value verify_field should return. The value
// runs from just after "field=" to the next blank, comma or closing parenthesis. A value that
// would be empty reads as absent.
TEST(MigrationsVerifyField, ReadsTheFirstValueUpToABlankCommaOrParenthesis) {
  // The synchronized form: the fingerprint ends at a blank, and the parenthesised fields end at
  // commas or at the closing parenthesis ("latest_snapshot_at=x)" gives "x").
  const std::string match = "SSOT provenance is synchronized: schema_fingerprint=" + k_fp +
                            " (snapshot_at=2026-01-02T03:04:05Z, latest_revision=b1, latest_snapshot_at=x)";
  // The mismatch form: both fingerprints sit before the parenthesis and are separated only by
  // blanks, so each value ends at the next blank.
  const std::string mismatch =
      "Warning: SSOT lineage mismatch detected: current_schema_fingerprint=cur "
      "latest_migration_schema_fingerprint=old (current_snapshot_at=t1, "
      "latest_snapshot_at=t2, revision=r9)";
  // A nullopt value means the field is either not in the message or has nothing after its "=".
  struct Case {
    std::string message;
    std::string field;
    std::optional<std::string> value;
  };
  // Edge cases at the end of the table. "revision= revision=r2" skips the empty first value and
  // takes the next occurrence. "revision=)" has only an empty value, so it gives nothing. An empty
  // message also gives nothing.
  const Case cases[] = {
      {match, "schema_fingerprint", k_fp},
      {match, "snapshot_at", "2026-01-02T03:04:05Z"},
      {match, "latest_revision", "b1"},
      {match, "latest_snapshot_at", "x"},
      {match, "current_schema_fingerprint", std::nullopt},
      // A field name inside a longer one matches, as the search over the text does.
      {mismatch, "schema_fingerprint", "cur"},
      {mismatch, "revision", "r9"},
      {mismatch, "latest_snapshot_at", "t2"},
      {"revision= revision=r2", "revision", "r2"},
      {"revision=)", "revision", std::nullopt},
      {"", "revision", std::nullopt},
  };
  // Message and field go into the failure output so a broken case names itself.
  for (const Case& c : cases)
    EXPECT_EQ(verify_field(c.message, c.field), c.value) << c.message << " " << c.field;
}

// short_value trims blanks and turns a missing or blank-only value into "n/a". It keeps values up
// to the limit whole, and it cuts longer ones to the limit with "..." appended. The default limit
// is ten characters.
TEST(MigrationsShortValue, CutsLongValuesAndNamesMissingOnes) {
  EXPECT_EQ(short_value(std::nullopt), "n/a");
  EXPECT_EQ(short_value(std::string("   ")), "n/a");
  EXPECT_EQ(short_value(std::string(" abc ")), "abc");
  // Exactly ten characters stays uncut, which pins the default limit at ten.
  EXPECT_EQ(short_value(std::string("0123456789")), "0123456789");
  // 64 characters become the first 10 followed by "...".
  EXPECT_EQ(short_value(k_fp), std::string(10, 'a') + "...");
  // With a limit of 19 the timestamp keeps its date and time to the second. The fractional seconds
  // and the offset fall into the "...".
  EXPECT_EQ(short_value(std::string("2026-01-02T03:04:05.123456+00:00"), 19), "2026-01-02T03:04:05...");
  // Only the verify status "match" is renamed, to "synced". The other statuses are shown as they
  // come.
  EXPECT_EQ(lineage_badge("match"), "synced");
  EXPECT_EQ(lineage_badge("legacy"), "legacy");
  EXPECT_EQ(lineage_badge("mismatch"), "mismatch");
}

// A linear chain of three revisions, oldest first. Each item holds the revision, its down-revision
// (none for the base "a") and its message.
std::vector<RevisionItem> abc() {
  return {{"a", std::nullopt, "create accounts"}, {"b", "a", "add users table"}, {"c", "b", "create orders"}};
}

// Encodes each row as one state letter (P pending, C current, A applied) followed by the revision
// and a blank. A whole row list then compares as one string, e.g. "Aa Cb Pc ".
std::string rows_text(const std::vector<HistoryRow>& rows) {
  std::string out;
  for (const HistoryRow& row : rows) {
    out += row.state == RowState::pending ? "P" : row.state == RowState::current ? "C" : "A";
    out += row.item->revision + " ";
  }
  return out;
}

// history_rows marks each revision against the status, then keeps only rows matching both the
// search text and the filter.
TEST(MigrationsHistoryRows, StatesSearchAndFilters) {
  const auto history = abc();
  // The database is at b and the local head is c, with c as the only pending revision; status_text
  // shows this status as out_of_sync.
  MigrationStatus at_b{"b", "c", {history[2]}, false};
  struct Case {
    std::optional<MigrationStatus> status;
    std::string search;
    HistoryFilter filter;
    std::string rows;
  };
  // The search is trimmed and ignores case: "  ADD " finds "add users table", and "E" finds every
  // message. The applied filter keeps both A and C rows. Search and filter combine, so "accounts"
  // matches only a, which is not pending, and the list is empty.
  const Case cases[] = {
      {at_b, "", HistoryFilter::all, "Aa Cb Pc "},
      {at_b, "  ADD ", HistoryFilter::all, "Cb "},
      {at_b, "E", HistoryFilter::all, "Aa Cb Pc "},
      {at_b, "b", HistoryFilter::all, "Cb "},
      {at_b, "", HistoryFilter::applied, "Aa Cb "},
      {at_b, "", HistoryFilter::pending, "Pc "},
      {at_b, "accounts", HistoryFilter::pending, ""},
      // Without a status every revision counts as applied, none as current.
      {std::nullopt, "", HistoryFilter::all, "Aa Ab Ac "},
      {std::nullopt, "", HistoryFilter::pending, ""},
      // Nothing applied: all pending.
      {MigrationStatus{std::nullopt, "c", history, false}, "", HistoryFilter::all, "Pa Pb Pc "},
  };
  for (const Case& c : cases) {
    // The search text is streamed so a failing case can be told apart.
    EXPECT_EQ(rows_text(history_rows(history, c.status, c.search, c.filter)), c.rows) << c.search;
  }
}

// status_text shows a missing revision as <base> and counts the pending list for "Pending:".
// lineage_text takes its values from the verify message through verify_field and short_value. In
// these cases the "Latest snapshot" line appears only when the message carries that field.
TEST(MigrationsColumns, StatusAndLineageText) {
  EXPECT_EQ(status_text(std::nullopt).plain(), "Status unavailable");
  EXPECT_EQ(status_text(MigrationStatus{"b", "c", {abc()[2]}, false}).plain(),
            "DB current: b\nLocal head: c\nStatus: out_of_sync\nPending: 1");
  EXPECT_EQ(status_text(MigrationStatus{std::nullopt, std::nullopt, {}, true}).plain(),
            "DB current: <base>\nLocal head: <base>\nStatus: synced\nPending: 0");
  EXPECT_EQ(lineage_text(std::nullopt).plain(), "Lineage: unavailable");
  // A legacy message has none of the lineage fields, so every value shows as n/a.
  migrations::MigrationVerifyResult legacy{"legacy",
                                           "Warning: latest revision does not contain a valid "
                                           "ssot_manifest (revision=c).",
                                           0};
  EXPECT_EQ(lineage_text(legacy).plain(),
            "Lineage: legacy\nSSOT fp: n/a\nMigration fp: n/a\nSSOT snapshot: n/a");
  // SSOT fp comes from current_schema_fingerprint and Migration fp from
  // latest_migration_schema_fingerprint. Both are cut to ten characters in the summary.
  migrations::MigrationVerifyResult mismatch{
      "mismatch",
      "Warning: SSOT lineage mismatch detected: current_schema_fingerprint=" + k_fp +
          " latest_migration_schema_fingerprint=" + std::string(64, 'b') +
          " (current_snapshot_at=2026-01-02T03:04:05.5+00:00, latest_snapshot_at=2025-01-01T00:00:00+00:00, "
          "revision=c)",
      0};
  // Both snapshot values are cut at 19 characters, so the fractional part and the offset
  // disappear.
  EXPECT_EQ(lineage_text(mismatch).plain(),
            "Lineage: mismatch\nSSOT fp: aaaaaaaaaa...\nMigration fp: bbbbbbbbbb...\n"
            "SSOT snapshot: 2026-01-02T03:04:05...\nLatest snapshot: 2025-01-01T00:00:00...");
  // The details list keeps values uncut. Index 2 holds the full fingerprint, index 6 the revision
  // read from "revision=", and the last of the ten lines repeats the raw message.
  const std::vector<std::string> details = lineage_details(mismatch);
  ASSERT_EQ(details.size(), 10u);
  EXPECT_EQ(details[2], "SSOT fingerprint: " + k_fp);
  EXPECT_EQ(details[6], "Latest revision: c");
  EXPECT_EQ(details[9], mismatch.message);
  EXPECT_EQ(lineage_details(legacy)[2], "SSOT fingerprint: n/a");
  EXPECT_EQ(lineage_details(std::nullopt), std::vector<std::string>{"Lineage details are unavailable."});
}

// render_plan shows a missing current revision as <base>. Steps are listed as revision and
// message, in the order the plan gives them. The second argument appends the destructive-operation
// warning.
TEST(MigrationsPlanText, UpgradeDowngradeAndEmptyPlans) {
  const auto history = abc();
  // An upgrade from b to c applies just c.
  MigrationPlan up{"upgrade", "b", "c", {history[2]}};
  EXPECT_EQ(render_plan(up, false).plain(),
            "Summary\nCurrent: b\nTarget:  c\n\nPlan\nWill apply:\n- c create orders");
  // A downgrade to a rolls back c and then b, newest first, as the plan lists them.
  MigrationPlan down{"downgrade", "c", "a", {history[2], history[1]}};
  EXPECT_EQ(
      render_plan(down, true).plain(),
      "Summary\nCurrent: c\nTarget:  a\n\nPlan\nWill rollback:\n- c create orders\n- b add users table\n\n"
      "Warning\nDestructive operation: data loss is possible.");
  // An empty step list prints "- no changes" instead of any step lines.
  MigrationPlan none{"upgrade", std::nullopt, "a", {}};
  EXPECT_EQ(render_plan(none, false).plain(),
            "Summary\nCurrent: <base>\nTarget:  a\n\nPlan\nWill apply:\n- no changes");
}

// downgrade_target returns the down-revision of the given revision, one step back. The base, an
// unknown revision and an empty history all give nothing.
TEST(MigrationsDowngradeTarget, TheRevisionBelowTheCurrentOne) {
  const auto history = abc();
  EXPECT_EQ(downgrade_target(history, "c"), "b");
  EXPECT_EQ(downgrade_target(history, "b"), "a");
  EXPECT_EQ(downgrade_target(history, "a"), std::nullopt);
  EXPECT_EQ(downgrade_target(history, "zz"), std::nullopt);
  EXPECT_EQ(downgrade_target({}, "a"), std::nullopt);
}

// Items are split on commas and trimmed, and empty ones are dropped, so a blank-only list yields
// no items.
TEST(MigrationsTableLists, TrimmedAndEmptyItemsDropped) {
  EXPECT_EQ(split_table_list(" public.users , ,audit_log,"),
            (std::vector<std::string>{"public.users", "audit_log"}));
  EXPECT_TRUE(split_table_list("  ").empty());
}

// missing_environment_items checks the four paths in a fixed order and reports the versions
// directory with a trailing slash. In an empty directory all four are missing.
TEST(MigrationsEnvironment, MissingItemsInOrder) {
  TempDir dir;
  const auto root = dir.path();
  EnvironmentPaths paths{root / "env.py", root / "script.py.mako", root / "alembic.ini", root / "versions"};
  EXPECT_EQ(missing_environment_items(paths),
            (std::vector<std::string>{"env.py", "script.py.mako", "alembic.ini", "versions/"}));
  // Writing these two files removes them from the list, leaving only the entries whose kind is
  // wrong.
  util::write_file(root / "script.py.mako", "x");
  util::write_file(root / "alembic.ini", "x");
  // A directory where a file belongs and a file where the directory belongs both count as missing.
  std::filesystem::create_directory(root / "env.py");
  util::write_file(root / "versions", "x");
  EXPECT_EQ(missing_environment_items(paths), (std::vector<std::string>{"env.py", "versions/"}));
}

// run_migration_operation runs through a real JobRunner, which writes its logs under dir/logs. The
// callable's returned text is split into stdout lines after a "Starting <operation>..." line. The
// result's title and details come from the operation name and the target.
TEST(MigrationsOperationJob, OutputLinesResultAndFailure) {
  TempDir dir;
  jobs::JobRunner runner(dir.path() / "logs");
  const jobs::JobState ok = runner.run("migrations:upgrade", [](jobs::JobEventSink& sink) {
    return run_migration_operation(
        "upgrade", std::string("c"), [] { return std::string("line one\n\nline two\n"); }, sink);
  });
  ASSERT_TRUE(ok.result);
  EXPECT_EQ(ok.result->status, jobs::JobStatus::success);
  EXPECT_EQ(ok.result->title, "upgrade completed");
  EXPECT_EQ(ok.stdout_lines, (std::vector<std::string>{"Starting upgrade...", "line one", "", "line two"}));
  // Progress ends at 3 here, the same as the number of lines in the operation's output.
  EXPECT_EQ(ok.progress.current, 3);
  EXPECT_EQ(detail_text(*ok.result, "target", "?"), "c");

  // Output that is only blanks adds no lines. A missing target is stored as an empty "target"
  // detail, so the "?" fallback is not used.
  const jobs::JobState blank = runner.run("migrations:create", [](jobs::JobEventSink& sink) {
    return run_migration_operation(
        "create", std::nullopt, [] { return std::string(" \n "); }, sink);
  });
  EXPECT_EQ(blank.stdout_lines, (std::vector<std::string>{"Starting create..."}));
  EXPECT_EQ(detail_text(*blank.result, "target", "?"), "");

  // A thrown AlembicCommandError becomes a failure result. Its text is the only error, the title
  // reads "<operation> failed", and the operation detail is still set.
  const jobs::JobState failed = runner.run("migrations:downgrade", [](jobs::JobEventSink& sink) {
    return run_migration_operation(
        "downgrade", std::string("a"),
        []() -> std::string { throw migrations::AlembicCommandError("Unknown target revision 'a'"); }, sink);
  });
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.result->status, jobs::JobStatus::failure);
  EXPECT_EQ(failed.result->title, "downgrade failed");
  EXPECT_EQ(failed.result->errors, std::vector<std::string>{"Unknown target revision 'a'"});
  EXPECT_EQ(detail_text(*failed.result, "operation", "?"), "downgrade");
}

using Harness = testing::ScreenHarness<MigrationsScreen>;

// Gives the screen the project root and the log directory under .korvel/output/logs.
std::unique_ptr<MigrationsScreen> screen_for(const std::filesystem::path& root) {
  return std::make_unique<MigrationsScreen>(shell::ScreenPaths{root, root / ".korvel" / "output" / "logs"});
}

// Covers three states. A bare directory creates no adapter. An unterminated TOML table header
// yields a configuration error. An initialized project without env.py and versions reports them in
// the order missing_environment_items uses.
TEST(MigrationsScreenStates, NotInitializedConfigErrorAndIncompleteEnvironment) {
  TempDir bare;
  Harness not_initialized(screen_for(bare.path()));
  not_initialized.mount();
  EXPECT_NE(not_initialized.render().find("⚠ Project not initialized"), std::string::npos);
  EXPECT_FALSE(not_initialized.screen->has_adapter());

  TempDir broken;
  std::filesystem::create_directories(broken.path() / ".korvel");
  // "[database" without its closing bracket cannot be parsed as TOML.
  util::write_file(broken.path() / ".korvel" / "config.toml", "[database\n");
  Harness config_error(screen_for(broken.path()));
  config_error.mount();
  EXPECT_NE(config_error.render().find("✗ Configuration error"), std::string::npos);

  TempDir project;
  // initialize_project creates the Alembic environment, so removing two of its items leaves it
  // incomplete.
  storage::initialize_project(project.path());
  std::filesystem::remove(project.path() / "alembic" / "env.py");
  std::filesystem::remove_all(project.path() / "alembic" / "versions");
  Harness incomplete(screen_for(project.path()));
  incomplete.mount();
  const std::string text = incomplete.render();
  for (const char* expected : {"Alembic environment not initialized", "Missing: env.py, versions/",
                               "Status unavailable", "Lineage: unavailable", "No revisions"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Without a status there is no target: a warning, no dialog, no job.
  incomplete.keys({"u"});
  // Upgrade needs a local head as its target, so no confirmation dialog opens.
  EXPECT_EQ(incomplete.ui.modal_count(), 0u);
  EXPECT_NE(incomplete.render().find("Reason: No local head revision found"), std::string::npos);
  // Downgrade without a current revision stops at <base> and starts no job either.
  incomplete.keys({"d"});
  EXPECT_NE(incomplete.render().find("Reason: Database is already at <base>"), std::string::npos);
  EXPECT_FALSE(incomplete.screen->job_running());
  // "v" opens the lineage details, which fall back to their single unavailable line.
  incomplete.keys({"v"});
  EXPECT_NE(incomplete.render().find("Lineage details are unavailable."), std::string::npos);

  // Leaving the screen lets the adapter go.
  EXPECT_TRUE(incomplete.screen->has_adapter());
  incomplete.screen->unmount();
  EXPECT_FALSE(incomplete.screen->has_adapter());
}

// The dialog starts with a blank message, autogenerate on, and a table field of " public.a ".
// Confirming while the message is blank keeps the modal open and the callback uncalled. Once a
// message is given, confirm passes trimmed values and closes the modal.
TEST(MigrationsScreenCreateDialog, RequiresAMessageAndGivesTrimmedValues) {
  std::optional<CreateMigrationParams> got;
  bool called = false;
  Ui ui;
  // A root widget is set before the modal is pushed, so the modal has a base to sit on.
  ui.set_root(std::make_unique<Container>());
  // push_modal returns the generic modal reference. The cast back gives access to confirm and
  // toggle_autogenerate.
  auto& dialog = static_cast<CreateMigrationDialog&>(ui.push_modal(std::make_unique<CreateMigrationDialog>(
      CreateMigrationParams{"  ", true, " public.a ", ""}, [&](std::optional<CreateMigrationParams> result) {
        called = true;
        got = std::move(result);
      })));
  dialog.confirm();
  EXPECT_FALSE(called);
  EXPECT_EQ(ui.modal_count(), 1u);
  // Rendering into a 100×30 buffer lets the test search the dialog's text for its hints.
  CellBuffer buffer(100, 30);
  ui.render(buffer);
  EXPECT_NE(buffer.to_text().find("Message is required"), std::string::npos);
  EXPECT_NE(buffer.to_text().find("Autogenerate: on"), std::string::npos);
  // The message input is found by its id, and its value is set with surrounding blanks to show the
  // trimming.
  dialog.find_as<TextInput>("mig-create-message")->set_value("  add users  ");
  dialog.toggle_autogenerate();
  dialog.confirm();
  ASSERT_TRUE(called);
  EXPECT_EQ(got, (CreateMigrationParams{"add users", false, "public.a", ""}));
  EXPECT_EQ(ui.modal_count(), 0u);
}

}  // namespace
}  // namespace korvel::tui::screens
