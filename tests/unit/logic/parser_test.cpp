/*
 * Tests for project parsing from sheet files under .korvel/data. parse_project reads every sheet
 * and gathers row problems into one ProjectParseError, reported in sheet order. ProjectParseJob
 * takes the same rows in memory, one sheet at a time, and must end with the same records or
 * issues. Row numbers are mapped to spreadsheet rows through the header_row entries in
 * sheet_meta.json. Helpers for letter-keyed rows and for resolving a ref sheet to a table are also
 * covered.
 */
#include "korvel/logic/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/storage/layout.hpp"
#include "korvel/storage/sheet_store.hpp"
#include "test_project.hpp"

namespace korvel::logic {
namespace {

using testing::TempProject;

// Returns the issues of a thrown ProjectParseError, or an empty list when parsing succeeds; any
// other exception propagates to the test.
std::vector<ParseIssue> issues_of(const fs::path& root) {
  try {
    parse_project(root);
  } catch (const ProjectParseError& error) {
    return error.issues();
  }
  return {};
}

TEST(ParseProject, EmptyDataDirectoryGivesEmptyLists) {
  TempProject project;
  model::Project parsed = parse_project(project.root());
  EXPECT_TRUE(parsed.tables.empty());
  EXPECT_TRUE(parsed.columns.empty());
  EXPECT_TRUE(parsed.code_cds.empty());
}

// The sheets are written columns-first, yet the issues come out tables, columns, then
// tech.indexes, which is sheet order, not write order.
TEST(ParseProject, CollectsIssuesOfAllSheetsInSheetOrder) {
  TempProject project;
  project.sheet("columns", {R"({"QualifiedTable": "public.users", "Column": "id", "Type": 5})"});
  project.sheet("tables", {R"({"Schema": "public", "Table": "ok", "Domain": "core"})",
                           R"({"Schema": "public", "Table": "users", "Owner": "me"})"});
  project.sheet("tech.indexes", {R"({"IndexName": "ix_a", "Columns": "id"})",
                                 R"({"IndexName": "ix_b", "Columns": "public.a.x, public.b.y"})"});
  // Four issues are expected: tables row 2 lacks Domain, columns row 1 has a numeric Type, and
  // each index row breaks a different Columns rule.
  auto issues = issues_of(project.root());
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0].sheet_id, "tables");
  EXPECT_EQ(issues[0].row_number, 2);
  EXPECT_NE(issues[0].message.find("Failed to parse row into Table: "), std::string::npos);
  EXPECT_NE(issues[0].message.find("Domain"), std::string::npos);
  EXPECT_EQ(issues[1].sheet_id, "columns");
  EXPECT_NE(issues[1].message.find("Failed to parse row into Column: "), std::string::npos);
  EXPECT_NE(issues[1].message.find("Type"), std::string::npos);
  EXPECT_EQ(issues[2].message, "Columns must contain QualifiedColumn tokens in format schema.table.column");
  EXPECT_EQ(issues[3].message, "Columns must reference a single schema.table binding");
  // Row numbers count sheet lines from 1, so the second index line is row 2.
  EXPECT_EQ(issues[3].row_number, 2);
}

TEST(ParseProject, CustomAndAnalyticalColumnsNeverReachRecords) {
  TempProject project;
  // The first line carrying only "_meta" is metadata and is not read as a row, leaving one domain.
  project.sheet("domains", {R"({"_meta": {"sheet_index": 2}})",
                            R"({"Domain": "core", "Owner": 5, "__unnamed_col_01": 7})"});
  model::Project parsed = parse_project(project.root());
  ASSERT_EQ(parsed.domains.size(), 1u);
  EXPECT_EQ(parsed.domains[0].domain, "core");
}

// Rows are read by the layout of the row before when they share it: rows that change their
// key order, gain custom columns or lose fields must still put every value in its field.
TEST(ParseProject, RowsOfChangingLayoutsFillTheRightFields) {
  TempProject project;
  project.sheet("columns", {
                               R"({"QualifiedTable": "s.t", "Column": "a", "Type": "INT", "PK": "1"})",
                               R"({"QualifiedTable": "s.t", "Column": "b", "Type": "TEXT", "PK": ""})",
                               R"({"Type": "DATE", "Column": "c", "QualifiedTable": "s.u", "Note": "x"})",
                               R"({"Column": "d", "Note": "y", "Type": "BOOL", "QualifiedTable": "s.u"})",
                               R"({"QualifiedTable": "s.v", "Column": "e", "Type": "UUID", "PK": "1"})",
                           });
  model::Project parsed = parse_project(project.root());
  ASSERT_EQ(parsed.columns.size(), 5u);
  // Rows 3 and 4 have no PK key, so their pk must come out empty rather than carrying over the
  // previous row's "".
  const std::vector<std::vector<std::string>> expected = {{"s.t", "a", "INT", "1"},
                                                          {"s.t", "b", "TEXT", ""},
                                                          {"s.u", "c", "DATE", ""},
                                                          {"s.u", "d", "BOOL", ""},
                                                          {"s.v", "e", "UUID", "1"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const model::Column& c = parsed.columns[i];
    EXPECT_EQ((std::vector<std::string>{c.qualified_table, c.column, c.type, c.pk}), expected[i]) << i;
  }
}

TEST(ParseProject, MalformedJsonIsTheStoresError) {
  TempProject project;
  project.sheet("tables", {"{not json"});
  // Broken JSON is raised by the storage layer as SheetDataError and is not collected as a parse
  // issue.
  EXPECT_THROW(parse_project(project.root()), storage::SheetDataError);
}

// Sync parses the rows it writes instead of the files: the job must give what parse_project
// gives for the same files, issues and all.
std::string dump_project(const model::Project& project) {
  // Serializes every record list through record_to_row, one JSON line per record. Each list ends
  // with "--", so empty lists still show and two projects compare as plain text.
  std::string out;
  auto add = [&](const auto& records) {
    for (const auto& record : records)
      out += util::dump_json(util::Json(model::record_to_row(record))) + "\n";
    out += "--\n";
  };
  add(project.tables);
  add(project.columns);
  add(project.domains);
  add(project.tech_refs);
  add(project.schema_legends);
  add(project.tech_enums);
  add(project.tech_indexes);
  add(project.check_rules);
  add(project.code_cds);
  return out;
}

// One sheet to stage: its id, raw JSON rows and an optional metadata object written before them.
struct StagedSheet {
  const char* id;
  std::vector<std::string> rows;
  std::optional<std::string> meta;
};

// The project (or its issues) that parse_project gives for the sheet files written from
// `sheets`, and the one the job gives for the same rows.
std::pair<std::string, std::string> parse_both_ways(const std::vector<StagedSheet>& sheets) {
  // Turns either outcome into text, the dumped project or one "sheet:row:message" line per issue,
  // so the two paths compare with one string equality.
  auto outcome = [](auto&& parse) {
    try {
      return dump_project(parse());
    } catch (const ProjectParseError& error) {
      std::string out;
      for (const auto& issue : error.issues()) {
        out += issue.sheet_id + ":" + std::to_string(issue.row_number) + ":" + issue.message + "\n";
      }
      return out;
    }
  };
  // Separate roots keep the file-based parse from seeing anything the job writes.
  TempProject files;
  TempProject memory;
  ProjectParseJob job(memory.root());
  for (const StagedSheet& sheet : sheets) {
    std::vector<util::JsonObject> rows;
    for (const std::string& r : sheet.rows) rows.push_back(util::parse_json(r).as_object());
    std::optional<util::JsonObject> meta;
    if (sheet.meta) meta = util::parse_json(*sheet.meta).as_object();
    // The file gets the rows plus the metadata line; the job gets the same rows with the count
    // from rows_taken_for_meta.
    storage::write_sheet_data_with_meta(storage::get_sheet_data_path(files.root(), sheet.id), rows, meta);
    const std::vector<util::JsonObject>& kept =
        job.add(sheet.id, rows, storage::rows_taken_for_meta(rows, meta));
    // The rows the job keeps must be the rows it was given.
    EXPECT_EQ(kept, rows);
  }
  return {outcome([&] { return parse_project(files.root()); }), outcome([&] { return job.finish(); })};
}

TEST(ProjectParseJob, GivesWhatParseProjectGivesForTheWrittenFiles) {
  // The sheets include an unknown sheet id, an extra lowercase "table" key, an unnamed custom
  // column and a numeric Type. They also stage a domains sheet whose first row has "_meta" but no
  // metadata line, and "tables" a second time.
  std::vector<StagedSheet> sheets = {
      {"My_Notes", {R"({"A": "x"})"}, R"({"sheet_index": 0})"},
      {"tables",
       {R"({"Schema": "public", "Table": "ok", "Domain": "core"})",
        R"({"Schema": "public", "Table": "users", "Owner": "me", "table": "t"})"},
       R"({"sheet_index": 1})"},
      {"columns",
       {R"({"QualifiedTable": "public.users", "Column": "id", "Type": "BIGINT", "__unnamed_col_01": "n"})",
        R"({"QualifiedTable": "public.users", "Column": "id", "Type": 5})"},
       R"({"sheet_index": 2})"},
      // A first row with "_meta" and no metadata line is not a row once read back.
      {"domains", {R"({"_meta": 1, "Domain": "lost"})", R"({"Domain": "core"})"}, std::nullopt},
      {"tech.indexes",
       {R"({"IndexName": "ix_a", "Columns": "public.users.id", "QualifiedTable": "public.users"})"},
       R"({"sheet_index": 4})"},
      // The same sheet again: its last rows count.
      {"tables", {R"({"Schema": "public", "Table": "users", "Domain": "core"})"}, R"({"sheet_index": 5})"},
  };
  auto [expected, parsed] = parse_both_ways(sheets);
  // The first run must fail, with the numeric-Type row reported as columns row 2.
  EXPECT_NE(expected.find("columns:2:Failed to parse row into Column"), std::string::npos) << expected;
  EXPECT_EQ(parsed, expected);

  // Dropping the bad columns row lets both paths parse, so the comparison now covers dumped
  // records.
  sheets[2].rows.pop_back();
  std::tie(expected, parsed) = parse_both_ways(sheets);
  EXPECT_NE(expected.find("\"Domain\": \"core\""), std::string::npos) << expected;
  // The "_meta" domain row must vanish on both paths.
  EXPECT_EQ(expected.find("lost"), std::string::npos) << expected;
  EXPECT_EQ(parsed, expected);
}

TEST(SheetParsers, EachThrowsItsOwnIssues) {
  TempProject project;
  // A check rule with only a name is a parse issue, while the code sheet parses on its own.
  project.sheet("tech.checks", {R"({"CheckRule": "positive"})"});
  project.sheet("ref.tref_code", {R"({"code_cd": "A", "code_nm": "Alpha"})"});
  EXPECT_THROW(parse_check_rules(project.root()), ProjectParseError);
  auto codes = parse_code_cds(project.root());
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].code_nm, "Alpha");
  // A sheet with no file parses to an empty list instead of an issue.
  EXPECT_TRUE(parse_tables(project.root()).empty());
}

TEST(RowMapping, UsesHeaderRowOfListedSheets) {
  TempProject project;
  project.file(
      ".korvel/template-config/sheet_meta.json",
      R"({"sheets": [{"id": "columns", "header_row": 1}, {"id": "tables"}, {"id": "domains", "header_row": 3}, {"id": "tech.ref", "header_row": "x"}]})");
  struct Case {
    const char* sheet;
    long long row;
    long long expected;
  };
  // Rows shift by header_row: columns (header 1) maps 3 to 4, tables with no header_row also maps
  // 3 to 4, and domains (header 3) maps 1 to 4. An unlisted sheet or a non-numeric header_row
  // leaves the row as it is.
  const std::vector<Case> cases = {
      {"columns", 3, 4}, {"tables", 3, 4}, {"domains", 1, 4}, {"ref.status", 3, 3}, {"tech.ref", 5, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(try_map_jsonl_row_to_xlsx_row(project.root(), c.sheet, c.row), c.expected) << c.sheet;
  }
  // Without a project root no mapping is read and the row is returned unchanged.
  EXPECT_EQ(try_map_jsonl_row_to_xlsx_row(std::nullopt, "columns", 3), 3);
}

TEST(RowMapping, UnreadableFileFallsBack) {
  TempProject project;
  project.file(".korvel/template-config/sheet_meta.json", "{broken");
  // A config that is not JSON, or no config file at all, leaves the row unmapped rather than
  // failing.
  EXPECT_EQ(try_map_jsonl_row_to_xlsx_row(project.root(), "columns", 3), 3);
  TempProject no_file;
  EXPECT_EQ(try_map_jsonl_row_to_xlsx_row(no_file.root(), "columns", 3), 3);
}

TEST(RowMapping, ParseIssuesCarryMappedRows) {
  TempProject project;
  project.file(".korvel/template-config/sheet_meta.json",
               R"({"sheets": [{"id": "columns", "header_row": 1}]})");
  project.sheet("columns", {R"({"QualifiedTable": "a.b", "Column": "x", "Type": "int"})",
                            R"({"QualifiedTable": "a.b", "Column": "y", "Type": "int"})",
                            R"({"QualifiedTable": "a.b", "Column": "z"})"});
  auto issues = issues_of(project.root());
  ASSERT_EQ(issues.size(), 1u);
  // The third line lacks Type; with header_row 1 its issue reports row 4.
  EXPECT_EQ(issues[0].row_number, 4);
}

TEST(LetterKeys, Detection) {
  struct Case {
    const char* key;
    bool letter;
  };
  // A letter key is one or two uppercase letters, non-ASCII ones included; lowercase, digits,
  // underscores, empty and three letters do not count.
  const std::vector<Case> cases = {{"A", true},   {"AB", true}, {"ABC", false}, {"a", false}, {"Ab", false},
                                   {"A1", false}, {"", false},  {"ÄÖ", true},   {"_", false}};
  for (const auto& c : cases) EXPECT_EQ(is_column_letter_key(c.key), c.letter) << c.key;

  auto row = [](std::initializer_list<const char*> keys) {
    util::JsonObject object;
    for (const char* key : keys) object.set(key, util::Json("v"));
    return object;
  };
  EXPECT_FALSE(rows_use_letter_keys(std::vector<util::JsonObject>{}));
  EXPECT_FALSE(rows_use_letter_keys(std::vector<util::JsonObject>{util::JsonObject{}}));
  // Rows whose keys are all letters give true even next to a row keyed "code"; a mixed row gives
  // false, as do no rows or an empty row.
  EXPECT_TRUE(rows_use_letter_keys(std::vector<util::JsonObject>{row({"A", "B"}), row({"code"})}));
  EXPECT_FALSE(rows_use_letter_keys(std::vector<util::JsonObject>{row({"A", "code"})}));
}

TEST(ResolveRefTable, PrefersDefaultSchemaAndFallsBack) {
  model::Project project;
  project.tables.push_back({"crm", "status", "core", "", "crm.status", ""});
  project.tables.push_back({"public", "status", "core", "", "public.status", ""});
  project.tables.push_back({"sales", "plain", "core", "", "", ""});
  struct Case {
    const char* sheet;
    std::optional<std::string> default_schema;
    bool fallback;
    std::optional<RefTable> expected;
  };
  // For "ref." sheets the table name follows the prefix. A table in the default schema wins;
  // otherwise the first table in project order is used, so crm precedes public. A table with an
  // empty qualified name gets "schema.table" built from its parts. With fallback set, unknown
  // sheets are split at the dot, or take the default schema or "public" when there is none.
  const std::vector<Case> cases = {
      {"ref.status", "public", false, RefTable{"public", "status", "public.status"}},
      {"ref.status", std::nullopt, false, RefTable{"crm", "status", "crm.status"}},
      {"ref.status", "other", false, RefTable{"crm", "status", "crm.status"}},
      {"ref.plain", std::nullopt, false, RefTable{"sales", "plain", "sales.plain"}},
      {"ref.ghost", std::nullopt, false, std::nullopt},
      {"ref.ghost", std::nullopt, true, RefTable{"ref", "ghost", "ref.ghost"}},
      {"users", std::nullopt, true, RefTable{"public", "users", "public.users"}},
      {"users", "crm", true, RefTable{"crm", "users", "crm.users"}},
      {"users", std::nullopt, false, std::nullopt},
      {"tech.ref", std::nullopt, true, RefTable{"tech", "ref", "tech.ref"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_ref_table(project, c.sheet, c.default_schema, c.fallback), c.expected) << c.sheet;
  }
}

}  // namespace
}  // namespace korvel::logic
