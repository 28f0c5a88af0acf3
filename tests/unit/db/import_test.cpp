/*
 * Exercises the import's helpers on hand-built catalog structs without a database: parsing
 * exclusion entries, ordering sheet columns, type text, casting reference values, matching CHECK
 * constraints to tech.checks rules, choosing which constraints and indexes become index rows, and
 * warning about structure that is not kept. Most cases compare whole warning vectors, so both the
 * wording and the order of warnings are pinned. Small builders such as table_with_checks,
 * named_index and table_row fill only the fields a case needs and leave the rest at their
 * defaults. The last test covers how a result is split into stdout, stderr and failure lines for
 * the terminal.
 */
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
  // An entry is either a bare table, which matches in any schema, or schema.table; a second dot,
  // an empty part or an empty string makes it invalid, and invalid entries are listed in input
  // order.
  ImportExclusions ex =
      parse_import_exclusions({"users", "sales.orders", "a.b.c", ".", ".t", "s.", ""}, invalid);
  EXPECT_EQ(invalid, (std::vector<std::string>{"a.b.c", ".", ".t", "s.", ""}));
  EXPECT_TRUE(ex.excludes("public", "users"));
  EXPECT_TRUE(ex.excludes("other", "users"));
  EXPECT_TRUE(ex.excludes("sales", "orders"));
  EXPECT_FALSE(ex.excludes("public", "orders"));
  EXPECT_FALSE(ex.excludes("public", "Users"));  // exact and case-sensitive
}

// Key columns keep the slots they hold but are refilled in key order: in the last case the key
// slots 1, 3 and 4 hold b, c and a and receive a, b and c, giving z, a, y, b, c.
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

// import_type_text trims and upper-cases the catalog type and shortens only the zone-less
// timestamp; stored_type_text then lowers the listed types to short names and passes types with
// modifiers through unchanged.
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
  // With enum_name set the catalog type is ignored: the name is qualified by enum_schema, or by
  // the schema argument while enum_schema is empty.
  ColumnInfo enum_column;
  enum_column.type = "whatever";
  enum_column.enum_name = "status";
  EXPECT_EQ(import_type_text(enum_column, "sales"), "sales.status");
  enum_column.enum_schema = "public";
  EXPECT_EQ(import_type_text(enum_column, "sales"), "public.status");
}

// Null and empty values become empty strings for every type; numeric types yield floats, even from
// whole numbers or numeric strings; boolean text such as t becomes true while unknown text stays
// as given; text and untyped columns get the string form.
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

// Builds public.t with INTEGER columns of the given names and the given CHECK constraints; all
// other fields stay default.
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
  // Each rule is a name and a template in which {column} stands for a column; the rule with a
  // blank name is expected to be ignored, since otherwise it would also match qty > 0.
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
  // age gets non_negative; qty gets nothing because ck_qty_a matches positive and ck_qty_b,
  // despite its outer parentheses, matches non_negative, and the conflict is reported on the later
  // check; the unnamed check shows as <unnamed>, and the check with an empty expression gives no
  // warning.
  auto matched = match_check_rules(t, rules, true, warnings);
  EXPECT_EQ(matched, (std::map<std::string, std::string>{{"age", "non_negative"}}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "skipped reusable check public.t.ck_qty_b: column qty has multiple rule matches "
                          "(positive, non_negative)",
                          "skipped reusable check public.t.<unnamed>: no matching tech.checks rule",
                      }));

  // A template that does not depend on the column matches on every column: ambiguous.
  warnings.clear();
  // Without {column} the template fits each column equally, so the matches are listed per column,
  // in name order, and none is taken.
  TableCatalog range = table_with_checks({"lo", "hi"}, {{"ck_order", "lo <= hi"}});
  EXPECT_TRUE(match_check_rules(range, rules, true, warnings).empty());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "skipped reusable check public.t.ck_order: ambiguous matches (hi:ordered, lo:ordered)"}));

  warnings.clear();
  // With no rules every one of the five checks gets the same skipped warning, including the one
  // with an empty expression.
  EXPECT_TRUE(match_check_rules(t, {}, false, warnings).empty());
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "skipped reusable check public.t.ck_age: tech.checks is empty");
}

TEST(ImportIndexes, ConstraintsFirstThenSupportedIndexes) {
  TableCatalog t;
  t.schema = "s";
  t.name = "t";
  // The primary key itself yields no row, and neither do uq_ba, on the key's columns in another
  // order, or the unique constraint named like the key; none of them is warned about, while
  // uq_none without columns is.
  t.primary_key = {"t_pkey", {"a", "b"}};
  t.unique_constraints = {{"uq_ba", {"b", "a"}}, {"uq_email", {"email"}}, {"uq_none", {}}, {"t_pkey", {"a"}}};
  auto index = [](std::string name, std::vector<std::optional<std::string>> columns) {
    IndexInfo i;
    i.name = std::move(name);
    i.columns = std::move(columns);
    return i;
  };
  // Shares its name with the uq_email constraint and is not repeated as a second row.
  IndexInfo backing = index("uq_email", {"email"});
  backing.unique = true;
  IndexInfo expr = index("ix_expr", {std::nullopt});
  expr.has_expressions = true;
  IndexInfo incl = index("ix_incl", {"email"});
  incl.include_columns = {"x"};
  IndexInfo ops = index("ix_ops", {"email"});
  ops.has_custom_opclass = true;
  IndexInfo partial = index("ix_partial", {"email", "x"});
  // The only index that survives: its predicate is kept without the WHERE keyword and the
  // surrounding spaces, while ix_key on the key columns and the unnamed index vanish silently.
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
  // Constraint warnings precede index warnings, each group in input order.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "s.t.uq_none: missing columns",
                          "s.t.ix_expr: expression index is not supported",
                          "s.t.ix_incl: INCLUDE columns are not supported",
                          "s.t.ix_ops: opclass is not supported",
                      }));
}

// Unlike the lambda above, this builder sets method to btree, so a case only sees a method warning
// where it changes the method.
IndexInfo named_index(std::string name, std::vector<std::optional<std::string>> columns) {
  IndexInfo i;
  i.name = std::move(name);
  i.columns = std::move(columns);
  i.method = "btree";
  return i;
}

// What a row of tech.indexes says about uniqueness: the constraint, the full unique index and the
// partial one keep apart; an exclusion constraint's index is no row at all.
TEST(ImportIndexes, UniqueIndexKeptApartFromConstraint) {
  TableCatalog t;
  t.schema = "s";
  t.name = "t";
  t.unique_constraints = {{"uq_code", {"code"}}};
  t.exclusion_constraints = {"ex_room"};
  IndexInfo backing = named_index("uq_code", {"code"});
  backing.unique = backing.backs_constraint = true;
  IndexInfo full = named_index("ix_name", {"name"});
  full.unique = true;
  IndexInfo partial = named_index("ix_name_live", {"name"});
  partial.unique = true;
  partial.predicate = "live";
  IndexInfo exclusion = named_index("ex_room", {"room"});
  // Named in exclusion_constraints and backing it: the test expects neither a row nor a warning
  // for this index.
  exclusion.backs_constraint = true;
  t.indexes = {backing, exclusion, full, partial};
  std::vector<std::string> warnings;
  std::vector<ImportedIndex> found = collect_table_indexes(t, warnings);
  ASSERT_EQ(found.size(), 3u);
  struct Expected {
    const char* name;
    bool unique;
    bool unique_index;
  };
  // unique_index is true only for ix_name, the full unique index that backs no constraint; the
  // constraint and the partial index keep it false.
  const Expected expected[] = {
      {"uq_code", true, false}, {"ix_name", true, true}, {"ix_name_live", true, false}};
  for (std::size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i].name, expected[i].name);
    EXPECT_EQ(found[i].unique, expected[i].unique) << found[i].name;
    EXPECT_EQ(found[i].unique_index, expected[i].unique_index) << found[i].name;
  }
  EXPECT_TRUE(warnings.empty());
}

// Warnings come one per kind in a fixed kind order, not in input order, and each gives the count
// and the qualified objects.
TEST(ImportUnkept, OneWarningPerKindWithCountAndFirstObjects) {
  TableCatalog t;
  t.schema = "s";
  t.name = "t";
  ColumnInfo id;
  id.name = "id";
  id.identity = IdentityKind::always;
  ColumnInfo plain;
  plain.name = "plain";
  ColumnInfo total;
  total.name = "total";
  total.generated_expr = "(a + b)";
  t.columns = {id, plain, total};
  auto fk = [](std::string name, std::vector<std::string> columns) {
    ForeignKey k;
    k.name = std::move(name);
    k.columns = std::move(columns);
    return k;
  };
  ForeignKey set_null = fk("fk_a", {"a"});
  set_null.on_delete = "SET NULL";
  set_null.on_update = "CASCADE";
  ForeignKey deferred = fk("fk_b", {"b"});
  deferred.deferrable = deferred.initially_deferred = true;
  ForeignKey pair = fk("fk_pair", {"a", "b"});
  pair.on_delete = "CASCADE";  // a composite key is reported as such, not for its action
  // fk_plain has no action, deferral or second column, so it appears in no warning.
  t.foreign_keys = {set_null, deferred, pair, fk("fk_plain", {"c"})};
  IndexInfo gin = named_index("ix_gin", {"body"});
  gin.method = "gin";
  IndexInfo desc = named_index("ix_desc", {"ts"});
  desc.descending = {true};
  desc.nulls_first = {true};
  // An ascending key with NULLS FIRST is reported together with the descending one.
  IndexInfo nulls = named_index("ix_nulls", {"ts"});
  nulls.descending = {false};
  nulls.nulls_first = {true};
  IndexInfo skipped = named_index("ix_skipped", {"x"});
  skipped.method = "hash";  // not a row of the store: nothing to report about its method
  t.indexes = {gin, desc, nulls, skipped};
  t.exclusion_constraints = {"ex_room"};
  // Only indexes listed here as store rows are inspected for method and key order; ix_skipped is
  // absent.
  const std::vector<ImportedIndex> rows = {
      {"s", "t", "ix_gin", {"body"}, false, std::nullopt},
      {"s", "t", "ix_desc", {"ts"}, false, std::nullopt},
      {"s", "t", "ix_nulls", {"ts"}, false, std::nullopt},
  };

  UnkeptStructure unkept;
  collect_unkept_structure(t, rows, unkept);
  EXPECT_EQ(
      unkept.warnings(),
      (std::vector<std::string>{
          "identity columns are imported as plain columns without their identity (1): s.t.id",
          "generated columns are imported as plain columns without their expression (1): s.t.total",
          "index methods other than btree are not kept; the indexes are imported as btree (1): s.t.ix_gin "
          "(gin)",
          "descending and NULLS FIRST/LAST index keys are imported in ascending order (2): s.t.ix_desc, "
          "s.t.ix_nulls",
          "foreign-key ON DELETE/ON UPDATE actions are not kept (1): s.t.fk_a (ON DELETE SET NULL, ON UPDATE "
          "CASCADE)",
          "deferrable foreign keys are imported as not deferrable (1): s.t.fk_b (INITIALLY DEFERRED)",
          "composite foreign keys are not kept (1): s.t.fk_pair",
          "exclusion constraints are not kept (1): s.t.ex_room",
      }));

  // Beyond the first five objects only their number is shown.
  UnkeptStructure many;
  // The count in parentheses stays the full seven while the list stops after five names.
  for (int i = 0; i < 7; ++i) many.exclusion_constraints.push_back("s.t.ex" + std::to_string(i));
  EXPECT_EQ(many.warnings(),
            (std::vector<std::string>{"exclusion constraints are not kept (7): s.t.ex0, s.t.ex1, "
                                      "s.t.ex2, s.t.ex3, s.t.ex4 and 2 more"}));
  EXPECT_TRUE(UnkeptStructure{}.warnings().empty());
}

// Builds one row of the tables sheet with an empty Description; Domain and Color are the
// attributes that carry over.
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
  // Rows match on Schema and Table exactly, where a later duplicate wins and Domain is trimmed;
  // public.b and SALES.C match through QualifiedTable, the latter without case; a match without
  // case counts only when it is the only one.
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
  // n.n has no counterpart and keeps its empty Domain.
  EXPECT_EQ(fresh[4].at("Domain"), Json(""));
}

// Warnings go to stderr with a "Warning:" prefix ahead of error diagnostics, warning-severity
// diagnostics go to stdout, and failure_errors repeats the errors only while the status is failed.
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
  // Invalid input exits with 2, while a failed run exits with 1.
  result.status = ImportStatus::invalid_input;
  EXPECT_EQ(result.exit_code(), 2);
}

}  // namespace
}  // namespace korvel::db
