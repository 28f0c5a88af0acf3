/*
 * Tests for diagnostic text: format_compact builds "CODE: message" plus an optional parenthesized
 * location. The location is built from whichever source fields are set, always in the fixed order
 * sheet, table, row, col, constraint, key. ValidationError findings and plain diagnostics can also
 * be appended to an existing string. The tests check that appending gives the same text as
 * formatting alone. ProjectParseError turns its parse issues into both an exception message and
 * PARSE_ERROR diagnostics.
 */
#include "korvel/logic/diagnostics.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvel/logic/validation.hpp"

namespace korvel::logic {
namespace {

TEST(FormatCompact, LocationParts) {
  struct Case {
    DiagnosticSource source;
    const char* expected;
  };
  DiagnosticSource sheet_row;
  sheet_row.sheet_id = "tables";
  sheet_row.row_number = 2;
  DiagnosticSource row_zero;
  // A row number of 0 is still printed, so presence of the optional decides, not its value.
  row_zero.row_number = 0;
  // Empty strings count as unset, so this source prints no parentheses at all.
  DiagnosticSource empty_texts;
  empty_texts.sheet_id = "";
  empty_texts.column = "";
  DiagnosticSource all;
  all.sheet_id = "ref.status";
  all.row_number = 7;
  all.column = "code";
  all.table = "public.status";
  all.constraint = "pk_status";
  all.row_key = "A";
  // In the "all" case the fields were set in another order, yet the output keeps the fixed order.
  const std::vector<Case> cases = {
      {sheet_row, "PARSE_ERROR: msg (sheet=tables row=2)"},
      {row_zero, "PARSE_ERROR: msg (row=0)"},
      {empty_texts, "PARSE_ERROR: msg"},
      {DiagnosticSource{}, "PARSE_ERROR: msg"},
      {all,
       "PARSE_ERROR: msg (sheet=ref.status table=public.status row=7 col=code constraint=pk_status key=A)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_compact(Diagnostic{"PARSE_ERROR", "msg", Severity::error, c.source}), c.expected);
  }
  // A missing source drops the location part entirely.
  EXPECT_EQ(format_compact(Diagnostic{"X", "no source", Severity::info, std::nullopt}), "X: no source");
}

// Findings are printed by appending their compact form to one text: the same as formatting
// each diagnostic alone, whatever precedes it in the text.
TEST(FormatCompact, AppendedFindingsMatchTheirDiagnostics) {
  DiagnosticSource located;
  located.sheet_id = "columns";
  located.row_number = 12;
  located.column = "PK";
  DiagnosticSource row_only;
  row_only.row_number = 3;
  // Four sources times three ids give twelve findings, each appended after a growing text that
  // starts with "title".
  const std::optional<DiagnosticSource> sources[] = {std::nullopt, DiagnosticSource{}, located, row_only};
  const std::optional<std::string> ids[] = {std::nullopt, std::string(), std::string("s.t.c")};
  std::string all = "title\n";
  std::string expected = all;
  for (const auto& source : sources) {
    for (const auto& id : ids) {
      ValidationError finding{"Value '1' is odd", "Column", id, "VALIDATION_ERROR", Severity::error, source};
      finding.append_compact(all);
      all += '\n';
      expected += format_compact(finding.to_diagnostic()) + "\n";
    }
  }
  EXPECT_EQ(all, expected);
  Diagnostic plain{"X", "msg", Severity::warning, located};
  std::string appended = "  - ";
  append_compact(appended, plain);
  EXPECT_EQ(appended, "  - X: msg (sheet=columns row=12 col=PK)");
}

TEST(ProjectParseErrorText, ListsEveryIssue) {
  // Each issue is a sheet id, a row number and a message.
  ProjectParseError error({{"tables", 2, "first"}, {"columns", 5, "second"}});
  // what() lists each issue as "- sheet row N: message" under one heading line.
  EXPECT_STREQ(error.what(),
               "Failed to parse project. Issues:\n- tables row 2: first\n- columns row 5: second");
  auto diagnostics = error.diagnostics();
  ASSERT_EQ(diagnostics.size(), 2u);
  EXPECT_EQ(format_compact(diagnostics[1]), "PARSE_ERROR: second (sheet=columns row=5)");
  // Parse issues carry no column, so the diagnostic's column stays empty.
  EXPECT_FALSE(diagnostics[1].source->column.has_value());
}

}  // namespace
}  // namespace korvel::logic
