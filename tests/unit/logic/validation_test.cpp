/*
 * Tests the SSOT validation rules on an in-memory project model. clean_project builds a consistent
 * project that each case edits in one way, and the expected finding texts pin both the wording of
 * each message and the order in which the rules report. The table, column and texts helpers keep
 * the cases short. Other tests check the progress sink's events, that the per-rule record callback
 * adds up to validate_project, that source locations are shifted by a temporary project's sheet
 * metadata, and that the ref sheet checks read sheets from disk.
 */
#include "korvel/logic/validation.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "korvel/storage/sheet_store.hpp"
#include "test_project.hpp"

namespace korvel::logic {
namespace {

using model::Column;
using model::Project;
using model::Table;
using testing::TempProject;

// The qualified name defaults to empty, so a caller that wants one must pass it. The domain
// defaults to "core", the only domain clean_project declares.
Table table(std::string schema, std::string name, std::string qualified = "", std::string domain = "core") {
  Table t;
  t.schema_name = std::move(schema);
  t.table = std::move(name);
  t.domain = std::move(domain);
  t.qualified_table = std::move(qualified);
  return t;
}

// The type defaults to "bigint", which clean_project lists in tech.ref, so a helper column with no
// type given passes the field type rule.
Column column(std::string qualified_table, std::string name, std::string type = "bigint") {
  Column c;
  c.qualified_table = std::move(qualified_table);
  c.column = std::move(name);
  c.type = std::move(type);
  return c;
}

// Reduces findings to their text() so that whole lists compare in order with EXPECT_EQ. Severity,
// code and source are checked separately where a test needs them.
std::vector<std::string> texts(const std::vector<ValidationError>& findings) {
  std::vector<std::string> out;
  for (const auto& f : findings) out.push_back(f.text());
  return out;
}

// A small consistent project: every rule passes on it.
Project clean_project() {
  Project p;
  p.domains.push_back({"core", "", ""});
  p.tables.push_back(table("public", "users", "public.users"));
  p.tables.push_back(table("public", "orders", "public.orders"));
  p.columns.push_back(column("public.users", "id"));
  // The check mark is the flag value that the first tech_refs row lists, so the boolean flags rule
  // passes. FindingsPerRule shows that surrounding spaces on it are tolerated.
  p.columns.back().pk = "✓";
  p.columns.back().qualified_column = "public.users.id";
  p.columns.push_back(column("public.users", "email", "varchar(255)"));
  p.columns.push_back(column("public.orders", "user_id"));
  // Points at public.users.id, which exists, so the foreign key rule passes.
  p.columns.back().fk = "public.users.id";
  p.columns.push_back(column("public.orders", "amount", "numeric(10,2)"));
  p.columns.back().check_rule = "positive";
  // An enum-typed column. It passes only because its type is both in tech.ref's types and defined
  // in tech_enums.
  p.columns.push_back(column("public.orders", "status", "public.order_status"));
  // These four rows supply the schema public, the ✓ flag marker and the four column types used
  // above. RulesRunInFixedOrder clears them all and gets one "No tech.ref data" finding from each
  // of the three rules that depend on them.
  p.tech_refs.push_back({"public", "✓", "bigint", ""});
  p.tech_refs.push_back({"", "", "varchar(255)", ""});
  p.tech_refs.push_back({"", "", "numeric(10,2)", ""});
  p.tech_refs.push_back({"", "", "public.order_status", ""});
  // Two values of one enum. Its qualified name is listed as a tech.ref type, so the enum list sync
  // rule passes.
  p.tech_enums.push_back({"public", "order_status", "new", "public.order_status", ""});
  p.tech_enums.push_back({"public", "order_status", "done", "", ""});
  // The template contains {column}, which the check rule catalog requires. FindingsPerRule shows
  // the finding produced when it is absent.
  p.check_rules.push_back({"positive", "{column} > 0", ""});
  // A single-column index bound to one table, public.users.
  p.tech_indexes.push_back({"ix_users_email", "public.users.email", "✓", ""});
  return p;
}

TEST(ValidateProject, CleanProjectHasNoFindingsAndReportsThirteenSteps) {
  // Records each start_stage as "name/total/empty" and each advance as its label. The expected
  // list is one stage of 13 steps followed by one label per rule, in the order the rules run.
  struct Recorder : util::ProgressSink {
    std::vector<std::string> events;
    void start_stage(std::string_view name, long long total, std::string_view empty) override {
      events.push_back(std::string(name) + "/" + std::to_string(total) + "/" + std::string(empty));
    }
    void advance(std::string_view label) override { events.emplace_back(label); }
  } recorder;
  Project p = clean_project();
  // No project root is passed, yet the ref sheets step is still reported as the thirteenth
  // advance.
  EXPECT_EQ(texts(validate_project(p, std::nullopt, &recorder)), std::vector<std::string>{});
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"Validate SSOT/13/nothing to validate", "unique names",
                                      "qualified names", "table schemas", "field types", "boolean flags",
                                      "table domains", "column tables", "check rules", "foreign keys",
                                      "enum references", "enum list sync", "indexes", "ref sheets"}));
}

TEST(ValidateProject, RulesRunInFixedOrder) {
  Project p = clean_project();
  p.tech_refs.clear();
  // A second public.users in the undeclared domain "nope". Together with the cleared tech.ref
  // rows, this triggers several rules at once, so the expected list shows their order.
  p.tables.push_back(table("public", "users", "public.users", "nope"));
  auto findings = validate_project(p);
  EXPECT_EQ(
      texts(findings),
      (std::vector<std::string>{
          "Table 'public.users': Duplicate table 'public.users' found 2 times",
          "Table 'public.users': Duplicate table 'public.users' found 2 times",
          "Project: No tech.ref data found, cannot validate table schemas against TableSchema",
          "Project: No tech.ref data found, cannot validate field types against Type",
          "Project: No tech.ref data found, cannot validate boolean flags against BoolList",
          "Table 'public.users': Table references non-existent domain 'nope'",
          "TechEnum 'public.order_status': Enum type 'public.order_status' is not present in tech.ref.Type",
      }));
  // With no sheet metadata, a table's source row is its index plus one: the duplicates sit at
  // indexes 0 and 2, giving rows 1 and 3.
  EXPECT_EQ(findings[0].source->row_number, 1);
  EXPECT_EQ(findings[1].source->row_number, 3);
  // Project-level findings, such as missing tech.ref data, carry no source.
  EXPECT_FALSE(findings[2].source.has_value());
  // The enum sync finding is a warning, not an error, and its source names the QualifiedEnum
  // column.
  EXPECT_EQ(findings.back().severity, Severity::warning);
  EXPECT_EQ(findings.back().code, "VALIDATION_WARNING");
  EXPECT_EQ(findings.back().source->column, "QualifiedEnum");
}

// The records' rules hand over each rule's findings on the thread that ran it, in no set order;
// put back in rule order and followed by the reference sheets', they are validate_project's.
TEST(ValidateProjectRecords, FindingsByRuleGiveTheWholeValidation) {
  TempProject project;
  Project p = clean_project();
  p.tech_refs.clear();
  p.tables.push_back(table("public", "users", "public.users", "nope"));
  p.tables.push_back(table("public", "status", "public.status"));
  project.sheet("ref.ghost", {R"({"code": "x"})"});
  // One slot and one call counter per rule. The sink may run on several threads, so every write
  // goes through the mutex.
  std::vector<std::vector<ValidationError>> by_rule(k_record_rule_count);
  std::vector<int> calls(k_record_rule_count, 0);
  std::mutex mutex;
  validate_project_records(p, project.root(), [&](std::size_t rule, std::vector<ValidationError> found) {
    std::lock_guard lock(mutex);
    // A failed ASSERT inside the lambda returns from the sink only, not from the test.
    ASSERT_LT(rule, k_record_rule_count);
    ++calls[rule];
    by_rule[rule] = std::move(found);
  });
  // Each rule calls the sink exactly once, including rules that found nothing.
  EXPECT_EQ(calls, std::vector<int>(k_record_rule_count, 1));
  std::vector<ValidationError> joined;
  for (auto& found : by_rule) joined.insert(joined.end(), found.begin(), found.end());
  // The ref sheet findings go last, after every rule's findings in rule order. That reproduces
  // validate_project's output when a root is given.
  for (auto& found : validate_ref_sheets(p, project.root())) joined.push_back(found);
  const std::vector<ValidationError> whole = validate_project(p, project.root());
  // Ensures the equality below compares real findings rather than two empty lists.
  EXPECT_GT(whole.size(), 5u);
  EXPECT_EQ(joined, whole);

  // A sink that fails fails the whole.
  EXPECT_THROW(validate_project_records(p, project.root(),
                                        [](std::size_t rule, std::vector<ValidationError>) {
                                          // The exception thrown for rule 3 must leave
                                          // validate_project_records rather than being swallowed.
                                          if (rule == 3) throw std::runtime_error("sink failed");
                                        }),
               std::runtime_error);
}

// name labels a failing case, edit changes a fresh clean project, and expected is the complete
// ordered list of finding texts.
struct RuleCase {
  const char* name;
  std::function<void(Project&)> edit;
  std::vector<std::string> expected;
};

TEST(ValidateProject, FindingsPerRule) {
  const std::vector<RuleCase> cases = {
      {"duplicate column and domain",
       [](Project& p) {
         // A duplicate produces one finding for each of its rows, so two rows give two identical
         // texts.
         p.columns.push_back(column("public.users", "email", "varchar(255)"));
         p.domains.push_back({"core", "", ""});
       },
       {"Column 'public.users.email': Duplicate column 'email' in table 'public.users' found 2 times",
        "Column 'public.users.email': Duplicate column 'email' in table 'public.users' found 2 times",
        "Domain 'core': Duplicate domain 'core' found 2 times",
        "Domain 'core': Duplicate domain 'core' found 2 times"}},
      {"qualified table mismatch",
       [](Project& p) { p.tables[0].qualified_table = "public.user"; },
       {"Table 'public.users': QualifiedTable mismatch 'public.user'. Expected 'public.users'",
        // The index binding "public.users" still finds the table; its stored name differs.
        "Index 'ix_users_email': Column 'public.users.email' does not belong to table 'public.user'"}},
      {"invalid qualified table of a column is reported twice",
       [](Project& p) { p.columns[1].qualified_table = "users"; },
       {"Column 'users.email': Invalid QualifiedTable format 'users'. Expected 'schema.table'",
        "Column 'users.email': Invalid QualifiedTable format 'users'. Expected 'schema.table'",
        "Index 'ix_users_email': Column 'email' not found in table 'public.users'"}},
      {"qualified column format and mismatch",
       [](Project& p) {
         // Two parts are not a valid qualified column. The user_id value below is well formed but
         // names the wrong column, so it produces a mismatch instead of a format error.
         p.columns[1].qualified_column = "public.users";
         p.columns[2].qualified_column = "public.orders.uid";
       },
       {"Column 'public.users': Invalid QualifiedColumn format 'public.users'. Expected "
        "'schema.table.column'",
        "Column 'public.orders.uid': QualifiedColumn mismatch 'public.orders.uid'. Expected "
        "'public.orders.user_id'"}},
      {"schema, type and flag markers",
       [](Project& p) {
         // Moving orders to schema sales produces the schema finding. The three orders columns
         // still say public.orders, so each of them now references a missing table.
         p.tables[1].schema_name = "sales";
         p.tables[1].qualified_table = "sales.orders";
         // Type matching is case-sensitive: VARCHAR(255) fails even though varchar(255) is listed.
         p.columns[1].type = "VARCHAR(255)";
         p.columns[1].unique = "x";
         // No finding is expected for this padded marker, so flag values are trimmed before
         // lookup.
         p.columns[0].pk = " ✓ ";
       },
       {"Table 'sales.orders': Schema 'sales' is not present in tech.ref.TableSchema",
        "Column 'public.users.email': Type 'VARCHAR(255)' is not present in tech.ref.Type",
        "Column 'public.users.email': Value 'x' for 'Unique' is not present in tech.ref.BoolList",
        "Column 'public.orders.user_id': Column references non-existent table 'public.orders'",
        "Column 'public.orders.amount': Column references non-existent table 'public.orders'",
        "Column 'public.orders.status': Column references non-existent table 'public.orders'"}},
      {"foreign keys",
       [](Project& p) {
         p.columns[2].fk = "public.users";
         p.columns[3].fk = "public.ghost.id";
         // Only the missing column is reported, not a format error, so FK values are trimmed
         // before they are parsed.
         p.columns[4].fk = " public.users.nope ";
       },
       {"Column 'public.orders.user_id': Invalid FK format 'public.users'. Expected 'schema.table.column'",
        "Column 'public.orders.amount': FK references non-existent table 'public.ghost'",
        "Column 'public.orders.status': FK references non-existent column 'nope' in table 'public.users'"}},
      {"check rule catalog",
       [](Project& p) {
         p.check_rules.push_back({"positive", "{column} >= 1", ""});
         // A blank-named rule gets both "required" findings, and its label carries no name.
         p.check_rules.push_back({" ", "", ""});
         p.check_rules.push_back({"short", "length(x) < 3", ""});
         p.columns[1].check_rule = "unknown";
       },
       {"CheckRule 'positive': Duplicate CheckRule 'positive' in tech.checks",
        "CheckRule: CheckRule is required", "CheckRule: ExpressionTemplate is required",
        "CheckRule 'short': ExpressionTemplate must contain {column}",
        "Column 'public.users.email': Column references unknown CheckRule 'unknown'"}},
      {"enum reference and list sync",
       [](Project& p) {
         // public.mood is listed as a tech.ref type but has no tech_enums rows. Conversely,
         // weather below has enum rows but no type entry. Each direction gives its own finding.
         p.columns[1].type = "public.mood";
         p.tech_refs.push_back({"", "", "public.mood", ""});
         p.tech_enums.push_back({"public", "weather", "sun", "", ""});
         p.columns[3].type = "numeric(10,2)";
       },
       {"Column 'public.users.email': Enum type 'public.mood' is not defined in tech.enums",
        "TechEnum 'public.weather': Enum type 'public.weather' is not present in tech.ref.Type"}},
      {"indexes",
       [](Project& p) {
         // This reuses the clean project's index name, so the duplicate finding is reported
         // against that name.
         p.tech_indexes.push_back({"ix_users_email", "public.users.email", "", ""});
         p.tech_indexes.push_back({"ix_dup", "public.users.email, public.users.email", "", ""});
         p.tech_indexes.push_back({"ix_mail", "public.users.mail", "", ""});
         p.tech_indexes.push_back({"ix_none", "public.nosuch.x", "", ""});
         // A blank name with whitespace-only columns yields both "required" findings.
         p.tech_indexes.push_back({"", "  ", "", ""});
         p.tech_indexes.push_back({"ix_bad", "id", "", ""});
         // The tokens are well formed but span two tables, which an index may not do.
         p.tech_indexes.push_back({"ix_mixed", "public.users.id, public.orders.amount", "", ""});
       },
       {"Index 'ix_users_email': Duplicate IndexName 'ix_users_email' in tech.indexes",
        "Index 'ix_dup': Duplicate column 'email' for index 'ix_dup'",
        "Index 'ix_mail': Column 'mail' not found in table 'public.users'",
        "Index 'ix_none': Table 'public.nosuch' not found", "Index: IndexName is required",
        "Index: Columns is required",
        "Index 'ix_bad': Columns must contain QualifiedColumn tokens in format schema.table.column",
        "Index 'ix_mixed': Columns must reference a single schema.table binding"}},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh clean project, so no case's edits leak into the next.
    Project p = clean_project();
    c.edit(p);
    EXPECT_EQ(texts(validate_project(p)), c.expected) << c.name;
  }
}

TEST(ValidateProject, SourcesNameSheetRowAndColumn) {
  TempProject project;
  // header_row 1 shifts data rows down by one. columns[3] is the fourth data row, at index 3, so
  // it is reported at row 3 + 1 + 1 = 5.
  project.file(".korvel/template-config/sheet_meta.json",
               R"({"sheets": [{"id": "columns", "header_row": 1}]})");
  Project p = clean_project();
  p.columns[3].check_rule = "ghost";
  auto findings = validate_project(p, project.root());
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(format_compact(findings[0].to_diagnostic()),
            "VALIDATION_ERROR: Column 'public.orders.amount': Column references unknown CheckRule 'ghost' "
            "(sheet=columns row=5 col=CheckRule)");
  // Data row 1 becomes sheet row 2 under the header row, while with no root it stays row 1.
  EXPECT_EQ(build_source(project.root(), "columns", 1, "Type").row_number, 2);
  EXPECT_EQ(build_source(std::nullopt, "columns", 1, std::nullopt).row_number, 1);
}

TEST(ValidateRefSheets, FindingsPerSheetInSortedOrder) {
  TempProject project;
  Project p = clean_project();
  p.tables.push_back(table("public", "status", "public.status"));
  p.tables.push_back(table("public", "colors", "public.colors"));
  p.tables.push_back(table("public", "sizes", "public.sizes"));
  p.columns.push_back(column("public.status", "code", "varchar(255)"));
  p.columns.push_back(column("public.status", "name", "varchar(255)"));
  p.columns.push_back(column("public.status", "active", "varchar(255)"));
  p.columns.push_back(column("public.colors", "code", "varchar(255)"));
  // The unlisted "extra" key is not reported. Only SSOT columns absent from the sheet are, here
  // active and name.
  project.sheet("ref.status", {R"({"code": "new", "extra": 1})", R"({"code": "done"})"});
  // Letter keys such as A and B count as a wrong row format, not as missing columns.
  project.sheet("ref.colors", {R"({"A": "red", "B": "x"})"});
  project.sheet("ref.sizes", {R"({"code": "S"})"});
  // No table named tref_code exists, so this sheet is reported like ref.ghost.
  project.sheet("ref.tref_code", {R"({"code_cd": "A"})"});
  project.sheet("ref.ghost", {R"({"code": "x"})"});
  // Names no data to load: not reported, like the empty sheet of a new project's workbook.
  project.sheet("ref.empty", {});
  // A sheet without the ref. prefix produces no ref sheet findings.
  project.sheet("tables", {});
  auto findings = validate_ref_sheets(p, project.root());
  std::vector<std::string> got;
  // Formats each finding as code, text and sheet:row:column, using -1 and - when the row or column
  // is absent. The expected list is sorted by sheet id and then by column.
  for (const auto& f : findings) {
    got.push_back(f.code + " " + f.text() + " " + f.source->sheet_id.value_or("") + ":" +
                  std::to_string(f.source->row_number.value_or(-1)) + ":" + f.source->column.value_or("-"));
  }
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "REF_SHEET_ROW_FORMAT RefSheet 'ref.colors': Ref sheet uses letter columns (A/B/C); "
                "header-based rows required ref.colors:1:-",
                "REF_SHEET_TABLE_MISSING RefSheet 'ref.ghost': Ref sheet has no SSOT table definition "
                "ref.ghost:1:-",
                "REF_SHEET_COLUMNS_MISSING RefSheet 'ref.sizes': Ref sheet has no SSOT column definitions "
                "ref.sizes:1:-",
                "REF_SHEET_COLUMN_MISSING RefSheet 'ref.status': Missing column 'active' in ref sheet "
                "ref.status:1:active",
                "REF_SHEET_COLUMN_MISSING RefSheet 'ref.status': Missing column 'name' in ref sheet "
                "ref.status:1:name",
                "REF_SHEET_TABLE_MISSING RefSheet 'ref.tref_code': Ref sheet has no SSOT table definition "
                "ref.tref_code:1:-",
            }));
  // Without a project root, no sheets are read and nothing is reported.
  EXPECT_TRUE(validate_ref_sheets(p, std::nullopt).empty());
}

TEST(ValidateRefSheets, MalformedSheetIsTheStoresError) {
  TempProject project;
  Project p = clean_project();
  p.tables.push_back(table("public", "status", "public.status"));
  p.columns.push_back(column("public.status", "code", "varchar(255)"));
  // A row that is a JSON array rather than an object is a store error thrown as SheetDataError,
  // not a validation finding.
  project.sheet("ref.status", {"[1, 2]"});
  EXPECT_THROW(validate_ref_sheets(p, project.root()), storage::SheetDataError);
}

}  // namespace
}  // namespace korvel::logic
