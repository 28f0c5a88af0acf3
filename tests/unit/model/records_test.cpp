/*
 * Unit tests for the model records: `build_record` turns a parsed JSON row into a `Table`,
 * `Column` or `Index`. It maps keys given either as sheet headers or as field names, checks that
 * required fields are present and that every value is a string, and reports all failures at once
 * in one `RecordBuildError`. `set_record_field` applies the same checks to a single field, and
 * `record_to_row` writes a record back as a row. The later tests cover the flags and derived
 * values each record computes from its text fields, and the `Project` lookups over lists of
 * records.
 */
#include "korvel/model/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/util/json.hpp"

namespace {

using korvel::model::build_record;
using korvel::model::Column;
using korvel::model::Index;
using korvel::model::Project;
using korvel::model::RecordBuildError;
using korvel::model::Table;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;

// Every fixture starts as literal JSON text, so each test states its input row exactly as a sheet
// would give it.
JsonObject row(const char* json) { return parse_json(json).as_object(); }

// The base row carries the three required `Column` fields, so overriding one extra key tests that
// flag alone and the build never fails.
Column column_with(const char* key, const char* value) {
  JsonObject r = row(R"({"QualifiedTable": "public.users", "Column": "id", "Type": "BIGINT"})");
  r.set(key, Json(value));
  return build_record<Column>(r);
}

TEST(ColumnFlags, MarkersAreLowerCasedButNotTrimmed) {
  struct Case {
    const char* marker;
    bool expected;
  };
  // Markers are lower-cased but not trimmed, so "YES" and "TRUE" count while " yes" and "yes " do
  // not; the check mark counts as well. The same table runs against PK, Unique and Not NULL, so
  // all three flags share one rule.
  const Case cases[] = {
      {"Yes", true},  {"yes", true},  {"YES", true},   {"1", true},     {"\u2713", true},
      {"true", true}, {"TRUE", true}, {" yes", false}, {"yes ", false}, {"x", false},
      {"", false},    {"0", false},   {"no", false},   {"  ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(column_with("PK", c.marker).is_pk(), c.expected) << "PK '" << c.marker << "'";
    EXPECT_EQ(column_with("Unique", c.marker).is_unique(), c.expected) << "Unique '" << c.marker << "'";
    EXPECT_EQ(column_with("Not NULL", c.marker).is_not_null(), c.expected) << "Not NULL '" << c.marker << "'";
  }
}

TEST(ColumnFlags, NullableAndForeignKey) {
  // A column marked PK is not nullable even though its Not NULL text is empty; a PK text that is
  // not a marker, such as "x", leaves it nullable.
  Column pk_only = column_with("PK", "1");
  EXPECT_EQ(pk_only.not_null, "");
  EXPECT_FALSE(pk_only.nullable());
  EXPECT_FALSE(column_with("Not NULL", "yes").nullable());
  EXPECT_TRUE(column_with("PK", "x").nullable());

  EXPECT_TRUE(column_with("FK", "public.a.id").has_fk());
  // Unlike the flag markers, FK text is judged after trimming, so whitespace alone means no
  // foreign key.
  EXPECT_FALSE(column_with("FK", "   ").has_fk());
  EXPECT_FALSE(column_with("FK", "").has_fk());
}

TEST(RecordBuild, AcceptsHeaderOrFieldNamesAndIgnoresUnknownKeys) {
  // "Notes" is no field of `Table` and is dropped without error, and the missing Description
  // becomes "" rather than failing.
  Table by_header = build_record<Table>(row(R"({"Schema": "s", "Table": "t", "Domain": "d", "Notes": "x"})"));
  Table by_field = build_record<Table>(row(R"({"schema_name": "s", "table": "t", "domain": "d"})"));
  EXPECT_EQ(by_header, by_field);
  EXPECT_EQ(by_header.schema_name, "s");
  EXPECT_EQ(by_header.description, "");

  // One row may mix field names with headers: "Default" is a header, the other keys are field
  // names, and the header fills `default_`.
  Column c = build_record<Column>(row(
      R"j({"qualified_table": "s.t", "column": "c", "type": "INT", "Default": "now()", "not_null": "1"})j"));
  EXPECT_EQ(c.default_, "now()");
  EXPECT_TRUE(c.is_not_null());
}

TEST(RecordBuild, EmptyTextSatisfiesARequiredField) {
  // Required means present: an empty string satisfies the check.
  Table t = build_record<Table>(row(R"({"Schema": "", "Table": "", "Domain": ""})"));
  EXPECT_EQ(t.table, "");
}

TEST(RecordBuild, ReportsEveryFailingFieldByHeader) {
  struct Case {
    const char* json;
    std::vector<std::string> headers;
    std::vector<std::string> reasons;
  };
  // A number, null, bool or array each fails with the same string reason. In the last case the
  // errors come in the record's field order (QualifiedTable, Column, Type), not in row order, with
  // missing fields reported as "Field required".
  const Case cases[] = {
      {R"({"QualifiedTable": "s.t", "Column": 5, "Type": "INT"})",
       {"Column"},
       {"Input should be a valid string"}},
      {R"({"QualifiedTable": "s.t", "Column": "c", "Type": null})",
       {"Type"},
       {"Input should be a valid string"}},
      {R"({"QualifiedTable": "s.t", "Column": "c", "Type": "INT", "PK": true})",
       {"PK"},
       {"Input should be a valid string"}},
      {R"({"QualifiedTable": "s.t", "Column": "c", "Type": "INT", "Description": ["a"]})",
       {"Description"},
       {"Input should be a valid string"}},
      {R"({"Column": 1.5})",
       {"QualifiedTable", "Column", "Type"},
       {"Field required", "Input should be a valid string", "Field required"}},
  };
  for (const auto& c : cases) {
    try {
      build_record<Column>(row(c.json));
      // `ADD_FAILURE` rather than `FAIL`, so one wrongly built case does not stop the remaining
      // cases from running.
      ADD_FAILURE() << "built " << c.json;
    } catch (const RecordBuildError& e) {
      EXPECT_EQ(e.record_name(), "Column");
      ASSERT_EQ(e.errors().size(), c.headers.size()) << c.json;
      for (std::size_t i = 0; i < c.headers.size(); ++i) {
        EXPECT_EQ(e.errors()[i].header, c.headers[i]) << c.json;
        EXPECT_EQ(e.errors()[i].reason, c.reasons[i]) << c.json;
      }
    }
  }
}

TEST(RecordBuild, ErrorTextNamesHeadersAndReasons) {
  try {
    build_record<Table>(row(R"({"Schema": "s", "Table": 5})"));
    FAIL();
  } catch (const RecordBuildError& e) {
    // The message joins "header: reason" pairs with "; " in field order, so Table's type error
    // precedes the missing Domain.
    EXPECT_STREQ(e.what(), "Table: Input should be a valid string; Domain: Field required");
  }
}

TEST(RecordBuild, SetFieldValidatesLikeBuild) {
  Table t = build_record<Table>(row(R"({"Schema": "s", "Table": "t", "Domain": "d"})"));
  // Both a header ("Description") and a field name ("color") are accepted here, as in
  // `build_record`.
  korvel::model::set_record_field(t, "Description", Json("text"));
  korvel::model::set_record_field(t, "color", Json("#fff"));
  EXPECT_EQ(t.description, "text");
  EXPECT_EQ(t.color, "#fff");
  EXPECT_THROW(korvel::model::set_record_field(t, "Table", Json(3)), RecordBuildError);
  // A rejected value throws and leaves the old value in place, so a failed set never half-updates
  // the record.
  EXPECT_EQ(t.table, "t");
  EXPECT_THROW(korvel::model::set_record_field(t, "Nope", Json("x")), std::invalid_argument);
}

TEST(RecordRows, RoundTripInCanonicalOrder) {
  Column c =
      build_record<Column>(row(R"({"Type": "INT", "Column": "c", "QualifiedTable": "s.t", "PK": "1"})"));
  // The output lists every Column header in one fixed order whatever the input order was, with
  // absent fields written as "". Building from it again must give an equal record.
  JsonObject out = korvel::model::record_to_row(c);
  EXPECT_EQ(
      korvel::util::dump_json(Json(out)),
      R"({"QualifiedTable": "s.t", "Column": "c", "Type": "INT", "TypeHint": "", "Not NULL": "", "PK": "1", )"
      R"("Unique": "", "FK": "", "Default": "", "CheckRule": "", "Description": "", "QualifiedColumn": "", "Color": ""})");
  EXPECT_EQ(build_record<Column>(out), c);
}

// The row has no QualifiedTable, Schema or Table binding, so Columns is stored exactly as given
// (see the IndexBuild cases).
Index index_of(const char* columns, const char* unique = "") {
  JsonObject r;
  r.set("IndexName", Json("ix"));
  r.set("Columns", Json(columns));
  r.set("Unique", Json(unique));
  return build_record<Index>(r);
}

TEST(IndexTokens, DerivedProperties) {
  struct Case {
    const char* columns;
    std::string qualified_table;
    std::vector<std::string> columns_list;
    std::vector<std::string> invalid;
    bool mixed;
  };
  // Columns is split on commas and each token is trimmed; blank tokens are dropped and duplicates
  // kept. In each case the column is the text after the last dot, and a token is valid only when
  // the text before that dot yields exactly two non-empty names: "s..t.c" gives table s.t, while
  // "a.b", "a.b.c.d", "..." and a bare "id" are invalid. Invalid tokens do not block
  // `qualified_table`, but two different tables give "" and set the mixed flag.
  const Case cases[] = {
      {"public.users.id, public.users.email", "public.users", {"id", "email"}, {}, false},
      {"id, public.users.email", "public.users", {"id", "email"}, {"id"}, false},
      {"public.a.x, public.b.y", "", {"x", "y"}, {}, true},
      {"s..t.c", "s.t", {"c"}, {}, false},
      {" , public.u.a ,, ", "public.u", {"a"}, {}, false},
      {"a.b", "", {"b"}, {"a.b"}, false},
      {"a.b.c.d", "", {"d"}, {"a.b.c.d"}, false},
      {"...", "", {""}, {"..."}, false},
      {"", "", {}, {}, false},
      {"public.u.a, public.u.b, public.u.a", "public.u", {"a", "b", "a"}, {}, false},
  };
  for (const auto& c : cases) {
    Index idx = index_of(c.columns);
    EXPECT_EQ(idx.qualified_table(), c.qualified_table) << c.columns;
    EXPECT_EQ(idx.columns_list(), c.columns_list) << c.columns;
    EXPECT_EQ(idx.invalid_column_tokens(), c.invalid) << c.columns;
    EXPECT_EQ(idx.has_mixed_table_tokens(), c.mixed) << c.columns;
  }
}

TEST(IndexTokens, SchemaAndTableSplitAtFirstDot) {
  // `schema_name` and `table` come from splitting `qualified_table` at its first dot, so both are
  // "" when there is no single table.
  Index idx = index_of("public.users.id");
  EXPECT_EQ(idx.schema_name(), "public");
  EXPECT_EQ(idx.table(), "users");
  Index none = index_of("public.a.x, public.b.y");
  EXPECT_EQ(none.schema_name(), "");
  EXPECT_EQ(none.table(), "");
}

TEST(IndexUnique, TrimmedAndLowerCased) {
  struct Case {
    const char* marker;
    bool expected;
  };
  // Unlike Column flags, the Index Unique marker is trimmed before matching, so " TRUE " counts;
  // "y" is not a marker.
  const Case cases[] = {{" TRUE ", true}, {"\u2713", true}, {"Yes", true}, {"1", true},     {"y", false},
                        {"", false},      {"no", false},    {"0", false},  {"maybe", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(index_of("s.t.c", c.marker).is_unique(), c.expected) << c.marker;
    EXPECT_FALSE(index_of("s.t.c", c.marker).is_unique_index()) << c.marker;
  }
  // A unique index that is no unique constraint: unique all the same.
  for (const char* marker : {"index", " Index "}) {
    // An "index" marker, in any case and with spaces around it, makes both `is_unique` and
    // `is_unique_index` true; the other true markers set only `is_unique`.
    EXPECT_TRUE(index_of("s.t.c", marker).is_unique()) << marker;
    EXPECT_TRUE(index_of("s.t.c", marker).is_unique_index()) << marker;
  }
}

TEST(IndexBuild, QualifiesBareTokensWithTheRowBinding) {
  struct Case {
    const char* json;
    const char* columns;
  };
  // Bare tokens get the row's QualifiedTable prefix, already qualified tokens stay as they are,
  // and the tokens are rejoined with ", ". A blank QualifiedTable falls back to Schema plus Table.
  // With only Schema, or no binding at all, Columns is kept verbatim, spacing included, and so is
  // a value holding only blanks.
  const Case cases[] = {
      {R"({"IndexName": "i", "Columns": "id, email", "QualifiedTable": "public.users"})",
       "public.users.id, public.users.email"},
      {R"({"IndexName": "i", "Columns": "id,crm.x.y", "QualifiedTable": "public.users"})",
       "public.users.id, crm.x.y"},
      {R"({"IndexName": "i", "Columns": "id", "QualifiedTable": " ", "Schema": "s", "Table": "t"})",
       "s.t.id"},
      {R"({"IndexName": "i", "Columns": "id", "Schema": "s"})", "id"},
      {R"({"IndexName": "i", "Columns": "id , email"})", "id , email"},
      {R"({"IndexName": "i", "Columns": " , ", "QualifiedTable": "public.users"})", " , "},
  };
  for (const auto& c : cases) EXPECT_EQ(build_record<Index>(row(c.json)).columns, c.columns) << c.json;
}

// The table named "b.c" in schema "a" has the qualified name "a.b.c". The two public.users tables
// differ only in Domain, and column x has no stored QualifiedColumn, so each lookup rule can be
// told apart.
Project sample_project() {
  Project p;
  p.tables.push_back(build_record<Table>(row(R"({"Schema": "a", "Table": "b.c", "Domain": "d"})")));
  p.tables.push_back(build_record<Table>(row(R"({"Schema": "public", "Table": "users", "Domain": "core"})")));
  p.tables.push_back(
      build_record<Table>(row(R"({"Schema": "public", "Table": "users", "Domain": "second"})")));
  p.columns.push_back(build_record<Column>(row(
      R"({"QualifiedTable": "public.users", "Column": "id", "Type": "INT", "QualifiedColumn": "public.users.id"})")));
  p.columns.push_back(
      build_record<Column>(row(R"({"QualifiedTable": "public.other", "Column": "id", "Type": "INT"})")));
  p.columns.push_back(
      build_record<Column>(row(R"({"QualifiedTable": "public.users", "Column": "x", "Type": "INT"})")));
  p.tech_indexes.push_back(index_of("public.users.id"));
  p.tech_indexes.push_back(index_of("public.a.x, public.b.y"));
  return p;
}

TEST(ProjectLookups, ExactAndFirstMatch) {
  Project p = sample_project();
  // A bare table name finds nothing, and "a.b.c" finds table "b.c", so the lookup compares schema
  // + "." + table rather than splitting the argument.
  EXPECT_EQ(p.get_table_by_qualified_name("users"), nullptr);
  const Table* abc = p.get_table_by_qualified_name("a.b.c");
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(abc->table, "b.c");
  // Among duplicate tables the first in the list wins ("core"), and the schema is matched
  // case-sensitively.
  const Table* users = p.get_table("public", "users");
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->domain, "core");
  EXPECT_EQ(p.get_table("Public", "users"), nullptr);

  // Columns come back in list order, matched on their QualifiedTable text.
  auto cols = p.get_columns_for_table("public.users");
  ASSERT_EQ(cols.size(), 2u);
  EXPECT_EQ(cols[0]->column, "id");
  EXPECT_EQ(cols[1]->column, "x");
  EXPECT_NE(p.get_column_by_qualified_name("public.users.id"), nullptr);
  EXPECT_EQ(p.get_column_by_qualified_name("public.users.x"), nullptr);  // stored QualifiedColumn is empty

  // Indexes are matched on the schema and table derived from their Columns tokens.
  EXPECT_EQ(p.get_indexes_for_table("public", "users").size(), 1u);
  // An index without a single binding derives schema "" and table "".
  EXPECT_EQ(p.get_indexes_for_table("", "").size(), 1u);
  // Both lookups return null here, since the sample project holds no domains or check rules.
  EXPECT_EQ(p.get_domain("core"), nullptr);
  EXPECT_EQ(p.get_check_rule("x"), nullptr);
}

}  // namespace
