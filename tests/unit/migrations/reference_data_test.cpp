/*
 * Tests the generation of reference-data SQL for migrations. This covers how JSON values render as
 * SQL literals and sort keys, which column types turn blanks into NULL, the upsert statement text,
 * row ordering, FK-based load ordering with cycle reporting, and reading table metadata from the
 * tables and columns sheets. The end-to-end tests run the writer that turns ref.* sheets into one
 * SQL file per table. meta_of builds metadata directly, and write_schema writes the SSOT sheets
 * into a TempProject.
 */
#include "korvel/migrations/reference_data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../logic/test_project.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

using namespace korvel::migrations;
using korvel::logic::testing::TempProject;
using korvel::util::Json;
using korvel::util::JsonArray;
using korvel::util::JsonObject;

namespace {

// Column types default to empty. BlankNormalisationByType shows that an empty type keeps blank
// strings.
ReferenceTableMeta meta_of(std::vector<std::string> columns, std::vector<std::string> pk,
                           std::map<std::string, std::string> types = {}) {
  ReferenceTableMeta meta;
  meta.columns = std::move(columns);
  meta.pk_columns = std::move(pk);
  meta.column_types = std::move(types);
  return meta;
}

std::string read_text(const fs::path& path) { return korvel::util::read_file(path); }

void write_schema(const TempProject& project, const std::vector<std::string>& tables,
                  const std::vector<std::string>& columns) {
  project.sheet("tables", tables);
  project.sheet("columns", columns);
}

}  // namespace

TEST(ReferenceData, Literals) {
  struct Case {
    Json value;
    const char* literal;
  };
  // Strings are single-quoted, with quotes and percent signs doubled and backslashes left as they
  // are. Whole floats keep ".0", small and large magnitudes switch to exponent form, and infinity
  // and NaN become quoted text. Objects are serialised with sorted keys and then quoted like
  // strings.
  const Case cases[] = {
      {Json(), "NULL"},
      {Json(true), "TRUE"},
      {Json(false), "FALSE"},
      {Json(-42), "-42"},
      {Json(10.5), "10.5"},
      {Json(10.0), "10.0"},
      {Json(0.1), "0.1"},
      {Json(1e-05), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(1e16), "1e+16"},
      {Json(9999999999999998.0), "9999999999999998.0"},
      {Json(std::numeric_limits<double>::infinity()), "'inf'"},
      {Json(std::nan("")), "'nan'"},
      {Json("O'Brien"), "'O''Brien'"},
      {Json("50%"), "'50%%'"},
      {Json("Zürich — 東京"), "'Zürich — 東京'"},
      {Json("back\\slash"), "'back\\slash'"},
      {Json(JsonObject{{"b", 1}, {"a", "x'%"}}), "'{\"a\": \"x''%%\", \"b\": 1}'"},
      {Json(JsonArray{Json(1), Json("ü")}), "'[1, \"ü\"]'"},
  };
  for (const Case& c : cases) EXPECT_EQ(sql_literal(c.value), c.literal) << c.literal;
}

TEST(ReferenceData, StableKeys) {
  struct Case {
    Json value;
    const char* key;
  };
  // Keys render null as "null", true as "True", and whole floats with ".0". Strings appear bare,
  // and objects appear with sorted keys, so equal values always produce equal keys.
  const Case cases[] = {
      {Json(), "null"},
      {Json(true), "True"},
      {Json(7), "7"},
      {Json(2.5), "2.5"},
      {Json(3.0), "3.0"},
      {Json("text"), "text"},
      {Json(JsonObject{{"z", 1}, {"a", 2}}), "{\"a\": 2, \"z\": 1}"},
  };
  for (const Case& c : cases) EXPECT_EQ(stable_key(c.value), c.key) << c.key;
}

TEST(ReferenceData, BlankNormalisationByType) {
  struct Case {
    const char* type;
    bool keeps_blank;
  };
  // Numeric, date, boolean and timestamp types turn blank or whitespace-only strings into NULL.
  // Text-like types, including mixed-case names with doubled spaces, and an empty type keep
  // blanks.
  const Case cases[] = {
      {"integer", false},    {"numeric(10, 2)", false},
      {"date", false},       {"boolean", false},
      {"timestamp", false},  {"", true},
      {"varchar(20)", true}, {"Character  Varying", true},
      {"text", true},        {"jsonb", true},
      {"xml", true},         {"UUID", true},
  };
  for (const Case& c : cases) {
    const Json blank = normalize_blank(Json("  "), c.type);
    EXPECT_EQ(blank.is_null(), !c.keeps_blank) << c.type;
    EXPECT_EQ(normalize_blank(Json(""), c.type).is_null(), !c.keeps_blank) << c.type;
    // A non-blank value is never changed, whatever the type.
    EXPECT_EQ(normalize_blank(Json("5"), c.type), Json("5")) << c.type;
  }
}

TEST(ReferenceData, UpsertText) {
  const ReferenceTableMeta currency = meta_of({"code", "name"}, {"code"});
  const std::vector<JsonObject> rows = {JsonObject{{"code", "EUR"}, {"name", "Euro"}},
                                        JsonObject{{"code", "USD"}}};
  // The missing name becomes NULL. Every non-key column is updated from EXCLUDED on a key
  // conflict.
  EXPECT_EQ(build_upsert_sql("sales", "currency", currency, rows),
            "INSERT INTO \"sales\".\"currency\" (\"code\", \"name\")\n"
            "VALUES\n"
            "    ('EUR', 'Euro'),\n"
            "    ('USD', NULL)\n"
            "ON CONFLICT (\"code\") DO UPDATE SET \"name\" = EXCLUDED.\"name\";\n");

  const ReferenceTableMeta only_key = meta_of({"a\"b"}, {"a\"b"});
  // Identifiers are double-quoted with inner quotes doubled. A table whose only column is the key
  // has nothing to update, so the statement uses DO NOTHING.
  EXPECT_EQ(build_upsert_sql("s", "t", only_key, std::vector<JsonObject>{JsonObject{{"a\"b", 1}}}),
            "INSERT INTO \"s\".\"t\" (\"a\"\"b\")\nVALUES\n    (1)\nON CONFLICT (\"a\"\"b\") DO NOTHING;\n");

  const ReferenceTableMeta typed = meta_of({"id", "qty", "label"}, {"id"},
                                           {{"id", "integer"}, {"qty", "integer"}, {"label", "varchar(10)"}});
  const std::string sql = build_upsert_sql(
      "s", "t", typed, std::vector<JsonObject>{JsonObject{{"id", 1}, {"qty", ""}, {"label", ""}}});
  // Blank values follow normalize_blank per column: the integer qty becomes NULL, while the
  // varchar label stays ''.
  EXPECT_NE(sql.find("    (1, NULL, '')\n"), std::string::npos) << sql;
}

// Keys compare as text: 10 before 9, and ties on the key fall back to the other values.
TEST(ReferenceData, RowOrder) {
  const ReferenceTableMeta meta = meta_of({"name", "id"}, {"id"});
  std::vector<JsonObject> rows = {
      JsonObject{{"id", 9}, {"name", "nine"}}, JsonObject{{"id", 10}, {"name", "ten"}},
      JsonObject{{"id", "10"}, {"name", "a"}}, JsonObject{{"id", 1.5}, {"name", "x"}}};
  sort_reference_rows(rows, meta);
  std::vector<std::string> names;
  for (const JsonObject& row : rows) names.push_back(row.at("name").as_string());
  // The keys as text are "9", "10", "10" and "1.5", which sort as "1.5" < "10" = "10" < "9". The
  // tie between the two "10" keys is then broken on name, "a" before "ten", giving x, a, ten,
  // nine.
  EXPECT_EQ(names, (std::vector<std::string>{"x", "a", "ten", "nine"}));
}

TEST(ReferenceData, LoadOrder) {
  struct Case {
    std::set<std::string> tables;
    std::map<std::string, std::set<std::string>> parents;
    std::vector<std::string> order;
    std::optional<std::string> cycle;
  };
  // Parents load before children, and otherwise tables load in name order. With a cycle, the
  // expected order is plain name order, and the warning lists only the cycle's members, not the
  // independent s.z.
  const Case cases[] = {
      {{"s.region", "s.country"}, {{"s.region", {"s.country"}}}, {"s.country", "s.region"}, std::nullopt},
      {{"s.b", "s.a", "s.c"}, {}, {"s.a", "s.b", "s.c"}, std::nullopt},
      // Parents outside the set and self-references do not hold a table back.
      {{"s.a", "s.b"}, {{"s.a", {"s.a", "other.x"}}, {"s.b", {}}}, {"s.a", "s.b"}, std::nullopt},
      {{"s.z", "s.a", "s.m"},
       {{"s.a", {"s.m"}}, {"s.m", {"s.a"}}},
       {"s.a", "s.m", "s.z"},
       "Cyclic FK dependencies between ref tables: cannot resolve load order. Affected tables (or part of "
       "cycle): s.a, s.m. Fix load_sql_file(...) order manually in this migration."},
  };
  for (const Case& c : cases) {
    const LoadOrder order = reference_load_order(c.tables, c.parents);
    EXPECT_EQ(order.tables, c.order);
    EXPECT_EQ(order.cycle_warning, c.cycle);
  }
}

TEST(ReferenceData, SsotMetadata) {
  const std::vector<JsonObject> tables = {
      JsonObject{{"Table", " region "}, {"Schema", "geo"}, {"QualifiedTable", ""}},
      JsonObject{{"Table", "country"}, {"Schema", ""}, {"QualifiedTable", ""}},
      JsonObject{{"Table", "country"}, {"Schema", "geo"}, {"QualifiedTable", "geo.country"}},
      JsonObject{{"Table", "country"}, {"Schema", "other"}},
  };
  const std::vector<JsonObject> columns = {
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", "id"}, {"Type", " integer "}, {"PK", "✓"}},
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", "country"}, {"FK", "geo.country.code"}},
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", "id"}, {"Type", "text"}, {"PK", "YES"}},
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", "parent"}, {"FK", "geo.region.id"}},
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", "other"}, {"FK", "loose"}},
      JsonObject{{"QualifiedTable", "geo.region"}, {"Column", " "}, {"PK", "1"}},
  };
  // region's name is trimmed from " region ". Three rows name country, and the test expects
  // geo.country to be kept.
  const SsotTableMetadata meta = read_ssot_table_metadata(tables, columns);
  EXPECT_EQ(meta.qualified_names.at("region"), "geo.region");
  EXPECT_EQ(meta.qualified_names.at("country"), "geo.country");
  const ReferenceTableMeta& region = meta.tables.at("geo.region");
  // The repeated id column is kept once, and the later row's text type and YES flag are ignored.
  // The blank column name is dropped.
  EXPECT_EQ(region.columns, (std::vector<std::string>{"id", "country", "parent", "other"}));
  EXPECT_EQ(region.column_types.at("id"), "integer");
  EXPECT_EQ(region.pk_columns, (std::vector<std::string>{"id"}));
  // The self-reference to geo.region and the "loose" FK without a table part add no parent, so
  // geo.country is the only one.
  EXPECT_EQ(region.fk_parents, (std::set<std::string>{"geo.country"}));
}

TEST(ReferenceData, GeneratesFilesSkipLinesAndLoadOrder) {
  TempProject project;
  write_schema(project,
               {R"({"Table": "region", "Schema": "geo"})", R"({"Table": "country", "Schema": "geo"})",
                R"({"Table": "nokey", "Schema": "geo"})", R"({"Table": "nocols", "Schema": "geo"})",
                R"({"Table": "bare", "Schema": ""})", R"({"Table": "empty", "Schema": "geo"})",
                R"({"Table": "blankkeys", "Schema": "geo"})"},
               {R"j({"QualifiedTable": "geo.country", "Column": "code", "Type": "varchar(2)", "PK": "1"})j",
                R"({"QualifiedTable": "geo.country", "Column": "name", "Type": "text"})",
                R"({"QualifiedTable": "geo.region", "Column": "id", "Type": "integer", "PK": "1"})",
                R"({"QualifiedTable": "geo.region", "Column": "country_code", "FK": "geo.country.code"})",
                R"({"QualifiedTable": "geo.nokey", "Column": "a", "Type": "text"})",
                R"({"QualifiedTable": "geo.empty", "Column": "id", "PK": "1"})",
                R"({"QualifiedTable": "geo.blankkeys", "Column": "id", "PK": "1"})"});
  // The row whose id is null is skipped with a log line, and the other two rows are written in key
  // order, 1 before 2.
  project.sheet("ref.region", {R"({"id": 2, "country_code": "DE"})", R"({"id": 1, "country_code": "FR"})",
                               R"({"id": null, "country_code": "XX"})"});
  project.sheet("ref.country",
                {R"({"code": "FR", "name": "France"})", R"({"code": "DE", "name": "Deutschland"})"});
  project.sheet("ref.nokey", {R"({"a": "x"})"});
  project.sheet("ref.nocols", {R"({"a": "x"})"});
  project.sheet("ref.bare", {R"({"a": "x"})"});
  project.sheet("ref.unknown", {R"({"a": "x"})"});
  project.sheet("ref.empty", {});
  // A whitespace-only key and a missing key each skip their row. Once both rows are gone, the
  // whole sheet is skipped too.
  project.sheet("ref.blankkeys", {R"({"id": "  "})", R"({"other": 1})"});
  // Neither ref.jsonl nor the .txt file yields a SQL file or a log line.
  project.file(".korvel/data/ref.jsonl", "{}\n");
  project.file(".korvel/data/notes.txt", "x\n");

  const fs::path alembic_root = project.root() / "alembic";
  const ReferenceDataResult result = generate_reference_data_sql_files(project.root(), alembic_root);
  // Paths are relative to the project root. country comes first because region's FK makes it
  // region's parent.
  EXPECT_EQ(result.sql_paths, (std::vector<std::string>{"alembic/data/reference_data/country.sql",
                                                        "alembic/data/reference_data/region.sql"}));
  // bare has an empty schema, so it gets no table mapping, just like the undefined unknown. The
  // log lines appear in sheet-name order.
  EXPECT_EQ(result.log_lines, (std::vector<std::string>{
                                  "Skipping ref.bare: table mapping not found in SSOT.",
                                  "Skipping row in ref.blankkeys: missing PK value.",
                                  "Skipping row in ref.blankkeys: missing PK value.",
                                  "Skipping ref.blankkeys: no valid rows with PK values.",
                                  "Skipping ref.empty: no data rows.",
                                  "Skipping ref.nocols: column metadata not found in SSOT.",
                                  "Skipping ref.nokey: PK columns not defined in SSOT.",
                                  "Skipping row in ref.region: missing PK value.",
                                  "Skipping ref.unknown: table mapping not found in SSOT.",
                              }));
  EXPECT_FALSE(result.cycle_warning);
  EXPECT_EQ(read_text(alembic_root / "data" / "reference_data" / "region.sql"),
            "INSERT INTO \"geo\".\"region\" (\"id\", \"country_code\")\nVALUES\n"
            "    (1, 'FR'),\n    (2, 'DE')\n"
            "ON CONFLICT (\"id\") DO UPDATE SET \"country_code\" = EXCLUDED.\"country_code\";\n");
  EXPECT_TRUE(fs::exists(alembic_root / "data" / "reference_data" / "country.sql"));
  // Skipped tables write no file.
  EXPECT_FALSE(fs::exists(alembic_root / "data" / "reference_data" / "nokey.sql"));

  // A second run overwrites the files with the store's current rows.
  project.sheet("ref.country", {R"({"code": "IT", "name": "Italia"})"});
  // The rewrite replaces the earlier country rows with the sheet's current single row.
  generate_reference_data_sql_files(project.root(), alembic_root);
  EXPECT_NE(read_text(alembic_root / "data" / "reference_data" / "country.sql").find("'IT', 'Italia'"),
            std::string::npos);
}

TEST(ReferenceData, NothingWithoutReferenceSheets) {
  TempProject project;
  write_schema(project, {}, {});
  const ReferenceDataResult result =
      generate_reference_data_sql_files(project.root(), project.root() / "alembic");
  EXPECT_TRUE(result.sql_paths.empty());
  EXPECT_TRUE(result.log_lines.empty());
  // With no ref sheets, no output directory is created at all.
  EXPECT_FALSE(fs::exists(project.root() / "alembic" / "data"));
}

TEST(ReferenceData, CycleLoadsInNameOrderWithWarning) {
  TempProject project;
  write_schema(project, {R"({"Table": "a", "Schema": "s"})", R"({"Table": "b", "Schema": "s"})"},
               {R"({"QualifiedTable": "s.a", "Column": "id", "PK": "1"})",
                R"({"QualifiedTable": "s.a", "Column": "b_id", "FK": "s.b.id"})",
                R"({"QualifiedTable": "s.b", "Column": "id", "PK": "1"})",
                R"({"QualifiedTable": "s.b", "Column": "a_id", "FK": "s.a.id"})"});
  project.sheet("ref.b", {R"({"id": 1})"});
  project.sheet("ref.a", {R"({"id": 1})"});
  const ReferenceDataResult result =
      generate_reference_data_sql_files(project.root(), project.root() / "env");
  // The mutual FKs form a cycle, so the files are written in name order and the warning names both
  // tables.
  EXPECT_EQ(result.sql_paths,
            (std::vector<std::string>{"env/data/reference_data/a.sql", "env/data/reference_data/b.sql"}));
  ASSERT_TRUE(result.cycle_warning);
  EXPECT_NE(result.cycle_warning->find("Affected tables (or part of cycle): s.a, s.b."), std::string::npos);
}
