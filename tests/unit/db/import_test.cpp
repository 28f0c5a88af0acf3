#include "korvel/db/import.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/db/import_presenters.hpp"

namespace korvel::db {
namespace {

using util::Json;
using util::JsonObject;

TEST(ImportExclusions, SortsEntriesAndListsInvalidOnes) {
  std::vector<std::string> invalid;
  ImportExclusions ex =
      parse_import_exclusions({"users", "sales.orders", "a.b.c", ".", ".t", "s.", ""}, invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"a.b.c", ".", ".t", "s.", ""}));
  EXPECT_TRUE(ex.excludes("public", "users"));
  EXPECT_TRUE(ex.excludes("other", "users"));
  EXPECT_TRUE(ex.excludes("sales", "orders"));
  EXPECT_FALSE(ex.excludes("public", "orders"));
  EXPECT_FALSE(ex.excludes("public", "Users"));  // exact and case-sensitive
}

TEST(ImportColumns, KeyColumnsFollowKeyOrderInTheirPlaces) {
  struct Case {
    std::vector<std::string> columns, pk, expected;
  };
  const Case cases[] = {
      {{"b", "x", "a"}, {"a", "b"}, {"a", "x", "b"}},
      {{"id", "name"}, {"id"}, {"id", "name"}},
      {{"c", "b", "a"}, {}, {"c", "b", "a"}},
      {{"z", "b", "y", "c", "a"}, {"a", "b", "c"}, {"z", "a", "y", "b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(order_columns_for_sheet(c.columns, c.pk), c.expected);
}

TEST(ImportTypes, TypeTextAndStoredType) {
  struct Case {
    std::string catalog_type;
    std::string type_text;
    std::string stored;
  };
  const Case cases[] = {
      {"timestamp without time zone", "TIMESTAMP", "timestamp"},
      {" Timestamp With Time Zone ", "TIMESTAMP WITH TIME ZONE", "timestamp_tz"},
      {"JSONB", "JSONB", "jsonb"},
      {"UUID", "UUID", "uuid"},
      {"VARCHAR(255)", "VARCHAR(255)", "VARCHAR(255)"},
      {"NUMERIC(10, 2)", "NUMERIC(10, 2)", "NUMERIC(10, 2)"},
  };
  for (const auto& c : cases) {
    ColumnInfo column;
    column.type = c.catalog_type;
    EXPECT_EQ(import_type_text(column, "public"), c.type_text);
    EXPECT_EQ(stored_type_text(c.type_text), c.stored);
  }
  ColumnInfo enum_column;
  enum_column.type = "whatever";
  enum_column.enum_name = "status";
  EXPECT_EQ(import_type_text(enum_column, "sales"), "sales.status");
  enum_column.enum_schema = "public";
  EXPECT_EQ(import_type_text(enum_column, "sales"), "public.status");
}

TEST(ImportRefValues, ConvertedByColumnType) {
  struct Case {
    Json value;
    std::string type;
    Json expected;
  };
  const Case cases[] = {
      {Json(nullptr), "INTEGER", Json("")},
      {Json(""), "BOOLEAN", Json("")},
      {Json(10.5), "NUMERIC(10, 2)", Json(10.5)},
      {Json(1.0), "NUMERIC", Json(1.0)},
      {Json(7), "NUMERIC", Json(7.0)},  // a whole number in a numeric column is a float
      {Json("12"), "DOUBLE PRECISION", Json(12.0)},
      {Json(true), "BOOLEAN", Json(true)},
      {Json("t"), "BOOLEAN", Json(true)},
      {Json("maybe"), "BOOLEAN", Json("maybe")},
      {Json(7), "BIGINT", Json(7)},
      {Json(7), "TEXT", Json("7")},
      {Json("2024-01-31"), "DATE", Json("2024-01-31")},
      {Json("{\"a\": 1}"), "JSONB", Json("{\"a\": 1}")},
      {Json(5), "", Json("5")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvel::logic::cast_value_by_type(c.value, c.type, k_ref_value_cast).value, c.expected)
        << c.type;
  }
}

TableCatalog table_with_checks(std::vector<std::string> columns, std::vector<CheckConstraint> checks) {
  TableCatalog t;
  t.schema = "public";
  t.name = "t";
  for (auto& name : columns) {
    ColumnInfo c;
    c.name = name;
    c.type = "INTEGER";
    t.columns.push_back(c);
  }
  t.check_constraints = std::move(checks);
  return t;
}

TEST(ImportCheckRules, MatchesOnceAmbiguousAndConflicting) {
  const std::vector<model::CheckRule> rules = {{"non_negative", "{column} >= 0", ""},
                                               {"positive", "{column} > 0", ""},
                                               {"ordered", "lo <= hi", ""},
                                               {"  ", "{column} > 0", ""}};
  std::vector<std::string> warnings;
  TableCatalog t = table_with_checks({"qty", "age"}, {{"ck_age", "age >= 0"},
                                                      {"ck_qty_a", "qty > 0"},
                                                      {"ck_qty_b", "(qty >= 0)"},
                                                      {std::nullopt, "qty < 100"},
                                                      {"ck_blank", ""}});
  auto matched = match_check_rules(t, rules, true, warnings);
  EXPECT_EQ(matched, (std::map<std::string, std::string>{{"age", "non_negative"}}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "skipped reusable check public.t.ck_qty_b: column qty has multiple rule matches "
                          "(positive, non_negative)",
                          "skipped reusable check public.t.<unnamed>: no matching tech.checks rule",
                      }));

  // A template that does not depend on the column matches on every column: ambiguous.
  warnings.clear();
  TableCatalog range = table_with_checks({"lo", "hi"}, {{"ck_order", "lo <= hi"}});
  EXPECT_TRUE(match_check_rules(range, rules, true, warnings).empty());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "skipped reusable check public.t.ck_order: ambiguous matches (hi:ordered, lo:ordered)"}));

  warnings.clear();
  EXPECT_TRUE(match_check_rules(t, {}, false, warnings).empty());
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "skipped reusable check public.t.ck_age: tech.checks is empty");
}

TEST(ImportIndexes, ConstraintsFirstThenSupportedIndexes) {
  TableCatalog t;
  t.schema = "s";
  t.name = "t";
  t.primary_key = {"t_pkey", {"a", "b"}};
  t.unique_constraints = {{"uq_ba", {"b", "a"}}, {"uq_email", {"email"}}, {"uq_none", {}}, {"t_pkey", {"a"}}};
  auto index = [](std::string name, std::vector<std::optional<std::string>> columns) {
    IndexInfo i;
    i.name = std::move(name);
    i.columns = std::move(columns);
    return i;
  };
  IndexInfo backing = index("uq_email", {"email"});
  backing.unique = true;
  IndexInfo expr = index("ix_expr", {std::nullopt});
  expr.has_expressions = true;
  IndexInfo incl = index("ix_incl", {"email"});
  incl.include_columns = {"x"};
  IndexInfo ops = index("ix_ops", {"email"});
  ops.has_custom_opclass = true;
  IndexInfo partial = index("ix_partial", {"email", "x"});
  partial.predicate = " WHERE (x > 0)";
  IndexInfo on_key = index("ix_key", {"b", "a"});
  IndexInfo unnamed = index("", {"x"});
  t.indexes = {backing, expr, incl, ops, partial, on_key, unnamed};

  std::vector<std::string> warnings;
  std::vector<ImportedIndex> found = collect_table_indexes(t, warnings);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "uq_email");
  EXPECT_TRUE(found[0].unique);
  EXPECT_EQ(found[1].name, "ix_partial");
  EXPECT_EQ(found[1].columns, (std::vector<std::string>{"email", "x"}));
  EXPECT_EQ(found[1].where, std::optional<std::string>("(x > 0)"));
  EXPECT_FALSE(found[1].unique);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "s.t.uq_none: missing columns",
                          "s.t.ix_expr: expression index is not supported",
                          "s.t.ix_incl: INCLUDE columns are not supported",
                          "s.t.ix_ops: opclass is not supported",
                      }));
}

JsonObject table_row(std::string schema, std::string table, std::string qualified, std::string domain,
                     std::string color = "") {
  return JsonObject{{"Schema", schema},
                    {"Table", table},
                    {"Domain", domain},
                    {"Description", ""},
                    {"QualifiedTable", qualified},
                    {"Color", color}};
}

TEST(ImportCarryOver, DomainAndColorFollowTheMatchingRow) {
  std::vector<JsonObject> existing = {
      table_row("public", "a", "public.a", "first"),
      table_row("public", "a", "public.a", " second ", "#fff"),  // later duplicate wins
      table_row("", "", "public.b", "from_qualified"),
      table_row("X", "Y", "SALES.C", "case_insensitive"),
      table_row("s", "D", "", "dup1"),
      table_row("S", "d", "", "dup2"),
  };
  std::vector<JsonObject> fresh = {
      table_row("public", "a", "public.a", ""), table_row("public", "b", "public.b", ""),
      table_row("sales", "c", "sales.c", ""), table_row("s", "d", "s.d", ""), table_row("n", "n", "n.n", "")};
  carry_over_table_attributes(fresh, existing);
  EXPECT_EQ(fresh[0].at("Domain"), Json("second"));
  EXPECT_EQ(fresh[0].at("Color"), Json("#fff"));
  EXPECT_EQ(fresh[1].at("Domain"), Json("from_qualified"));
  EXPECT_EQ(fresh[2].at("Domain"), Json("case_insensitive"));
  EXPECT_EQ(fresh[3].at("Domain"), Json(""));  // two rows match without case: none wins
  EXPECT_EQ(fresh[4].at("Domain"), Json(""));
}

TEST(ImportPresenters, ResultForTheTerminalUi) {
  ImportResult result;
  result.status = ImportStatus::failed;
  result.warnings = {"w1"};
  result.diagnostics = {{"E1", "broken", logic::Severity::error, std::nullopt},
                        {"W1", "careful", logic::Severity::warning, std::nullopt}};
  TuiImportRender render = adapt_import_result_for_tui(result);
  EXPECT_EQ(render.stderr_lines, (std::vector<std::string>{"Warning: w1", "E1: broken"}));
  EXPECT_EQ(render.stdout_lines, (std::vector<std::string>{"W1: careful"}));
  EXPECT_EQ(render.failure_errors, (std::vector<std::string>{"E1: broken"}));
  EXPECT_EQ(result.exit_code(), 1);

  result.status = ImportStatus::success;
  EXPECT_TRUE(adapt_import_result_for_tui(result).failure_errors.empty());
  result.status = ImportStatus::invalid_input;
  EXPECT_EQ(result.exit_code(), 2);
}

}  // namespace
}  // namespace korvel::db
