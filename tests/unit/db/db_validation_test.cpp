/*
 * Tests the helpers of database validation: Python-style rendering of keys, lists and flags,
 * normalisation of index predicates, whole-word matching of columns in check text, the DML diff
 * limit, ordering of key values, and splitting of enum cells. The last two tests run validate_db
 * itself. One checks that missing settings stop it before any progress stage starts. The other
 * uses a scratch database to check that malformed or duplicate tech.indexes rows come first and
 * are left out of the comparison.
 */
#include "korvel/db/db_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/util/python_text.hpp"
#include "pg_test_support.hpp"

namespace korvel::db {
namespace {

using util::Json;

TEST(DbValidationRendering, Keys) {
  struct Case {
    std::vector<Json> key;
    std::string shown;
  };
  // Keys render as Python tuples. A single element keeps its trailing comma, a float keeps ".0",
  // booleans print True or False, and null prints None.
  const Case cases[] = {
      {{Json("EUR")}, "('EUR',)"},
      {{Json(10)}, "(10,)"},
      {{Json(1), Json("x")}, "(1, 'x')"},
      {{Json(10.5), Json(true), Json(false)}, "(10.5, True, False)"},
      {{Json(2.0)}, "(2.0,)"},
      {{Json(nullptr), Json("")}, "(None, '')"},
      {{Json("2024-01-01"), Json(-3)}, "('2024-01-01', -3)"},
      // Python's own quoting: a text holding a quote is not cut short by it.
      {{Json("it's"), Json("a\\b")}, "(\"it's\", 'a\\\\b')"},
      {{Json("say \"hi\" it's")}, "('say \"hi\" it\\'s',)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_dml_key(c.key), c.shown);
}

TEST(DbValidationRendering, ListsAndFlags) {
  // Lists render like Python's repr of a list, including its choice of double quotes for a text
  // that holds a single quote.
  EXPECT_EQ(util::python_list_str(std::vector<std::string>{}), "[]");
  EXPECT_EQ(util::python_list_str(std::vector<std::string>{"id"}), "['id']");
  EXPECT_EQ(util::python_list_str(std::vector<std::string>{"id", "Account_Id"}), "['id', 'Account_Id']");
  EXPECT_EQ(util::python_list_str(std::vector<std::string>{"it's", "id"}), "[\"it's\", 'id']");
  EXPECT_EQ(render_flag(true), "True");
  EXPECT_EQ(render_flag(false), "False");
}

// Normalising drops a leading WHERE, lower-cases the text, collapses whitespace, strips
// parentheses that enclose the whole text and drops casts on constants. Both the project text and
// the server's text go through the same function, so they compare equal.
TEST(DbValidationPredicates, NormalisedAlikeOnBothSides) {
  struct Case {
    std::string ssot;
    std::string db;
  };
  // Each pair must compare equal.
  const Case equal[] = {
      {"qty > 0", "(qty > 0)"},
      {"WHERE qty > 0", "qty > 0"},
      {"  where   QTY >  0 ", "((qty > 0))"},
      {"Where (qty > 0)", "qty > 0"},
      {"WHERE\n  deleted_at IS NULL", "(deleted_at IS NULL)"},
      // Casts the server adds to constants.
      {"status <> 'cancelled'", "status <> 'cancelled'::sales.order_state"},
      {"amount > 0", "(amount > 0::numeric)"},
      {"amount > 1.5", "amount > 1.5::numeric(10,2)"},
      {"d > '2024-01-01'", "d > '2024-01-01'::timestamp without time zone"},
      {"name <> 'it''s'", "name <> 'it''s'::character varying::text"},
      {"tags <> '{}'", "tags <> '{}'::text[]"},
      {"", ""},
  };
  for (const auto& c : equal) {
    EXPECT_EQ(normalize_index_predicate(c.ssot), normalize_index_predicate(c.db)) << c.ssot << " | " << c.db;
  }
  struct Form {
    std::string input;
    std::string normalised;
  };
  // A WHERE is stripped only as a whole word: "wherever" stays and a lone WHERE becomes "where".
  // Lower-casing also reaches quoted names and literals, so "Kind" becomes "kind" and 'A' becomes
  // 'a'. Casts on columns and expressions stay, while casts on constants such as 'a'::text and
  // 2::bigint go.
  const Form forms[] = {
      {"(qty > 0)", "qty > 0"},
      // Parentheses that do not enclose the whole text stay.
      {"(a > 0) AND (b > 0)", "(a > 0) and (b > 0)"},
      {"((a > 0) OR (b > 0))", "(a > 0) or (b > 0)"},
      // A parenthesis inside a literal does not close the outer pair.
      {"(s <> ')' AND t)", "s <> ')' and t"},
      {"(s = '(') OR (t)", "(s = '(') or (t)"},
      {"wherever > 0", "wherever > 0"},
      {"WHERE", "where"},
      // Casts of columns and expressions are part of the predicate.
      {"kind::text <> 'a'::text", "kind::text <> 'a'"},
      {"\"Kind\"::text = 'A'", "\"kind\"::text = 'a'"},
      {"t1::integer > 0", "t1::integer > 0"},
      {"(a + 1)::bigint > 2::bigint", "(a + 1)::bigint > 2"},
  };
  for (const auto& f : forms) EXPECT_EQ(normalize_index_predicate(f.input), f.normalised) << f.input;
}

TEST(DbValidationChecks, ColumnMentionedAsWholeWord) {
  struct Case {
    std::string sql;
    std::string column;
    bool related;
  };
  // Letters, digits and underscores continue a word, so qty_max, max_qty and qty2 do not match
  // qty. A double quote ends a word. The column is trimmed and matched without regard to case, so
  // " Amount " matches amount, and an empty column never matches.
  const Case cases[] = {
      {"qty > 0", "qty", true},
      {"\"qty\" > 0", "qty", true},
      {"qty_max > 0", "qty", false},
      {"max_qty > 0", "qty", false},
      {"qty2 > 0", "qty", false},
      {"(qty > 0) and (qty_max > qty)", "qty", true},
      {"amount >= 0::numeric", " Amount ", true},
      {"length(code) = 3", "code", true},
      {"x > 0", "", false},
      {"\"qty\"x > 0", "qty", true},  // the quote ends the word
  };
  for (const auto& c : cases) EXPECT_EQ(check_text_mentions_column(c.sql, c.column), c.related) << c.sql;
}

TEST(DbValidationDml, DiffLimit) {
  struct Case {
    std::optional<long long> option;
    long long configured;
    long long limit;
  };
  // An explicit option wins, and a negative one becomes 0. Without an option, a positive
  // configured value is used, 0 falls back to 20, and a negative value becomes 0.
  const Case cases[] = {
      {std::nullopt, 20, 20},
      {std::nullopt, 0, 20},
      {std::nullopt, 5, 5},
      {std::nullopt, -1, 0},
      {0, 5, 0},
      {7, 0, 7},
      {-3, 5, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_dml_diff_limit(c.option, c.configured), c.limit);
}

TEST(DbValidationDml, KeyValuesCompareByKindThenValue) {
  // Equal pairs.
  EXPECT_EQ(compare_key_values(Json(10.5), Json(10.5)), 0);
  // Integers and floats compare by value, and true equals 1.
  EXPECT_EQ(compare_key_values(Json(3), Json(3.0)), 0);
  EXPECT_EQ(compare_key_values(Json(true), Json(1)), 0);
  EXPECT_EQ(compare_key_values(Json("a"), Json("a")), 0);
  EXPECT_EQ(compare_key_values(Json(nullptr), Json(nullptr)), 0);
  // A text never equals a number.
  EXPECT_NE(compare_key_values(Json("1"), Json(1)), 0);
  // Ascending order: numbers by value, texts by code point, numbers before texts.
  const std::vector<Json> ascending = {Json(nullptr), Json(-2),  Json(1.5), Json(2), Json(9007199254740993LL),
                                       Json("B"),     Json("a"), Json("é")};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(compare_key_values(ascending[i], ascending[i + 1]), 0) << i;
    EXPECT_GT(compare_key_values(ascending[i + 1], ascending[i]), 0) << i;
  }
  // Large integers keep their exact order.
  EXPECT_LT(compare_key_values(Json(9007199254740992LL), Json(9007199254740993LL)), 0);

  const std::vector<Json> a = {Json("x"), Json(1)};
  const std::vector<Json> b = {Json("x"), Json(2)};
  // Keys compare element by element: the first pair differs only in its second element. A key
  // holding 1 equals one holding 1.0.
  EXPECT_LT(compare_keys(a, b), 0);
  EXPECT_EQ(compare_keys(a, std::vector<Json>{Json("x"), Json(1.0)}), 0);
}

TEST(DbValidationEnums, ValuesOfACell) {
  struct Case {
    std::string cell;
    std::vector<std::string> values;
  };
  // Cells split at commas. Spaces and one pair of surrounding quotes are trimmed, and empty items
  // are dropped. A lone quote is kept as a value.
  const Case cases[] = {
      {"a, b", {"a", "b"}}, {"'b', c", {"b", "c"}}, {" \"x\" ", {"x"}}, {"a,,b,", {"a", "b"}}, {"", {}},
      {"   ", {}},          {"'", {"'"}},           {"new", {"new"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_enum_values(c.cell), c.values) << c.cell;
}

// Records the name of each stage started, so a test can see whether validation got past
// connecting.
class RecordingSink final : public util::ProgressSink {
 public:
  void start_stage(std::string_view name, long long, std::string_view) override { stages.emplace_back(name); }
  void advance(std::string_view) override {}
  std::vector<std::string> stages;
};

TEST(DbValidationConnection, MissingSettingsGiveOneConnectionFinding) {
  model::Project project;
  storage::KorvelDbConfig config;
  config.host = "127.0.0.1";
  config.port = 5432;
  config.database = "x";
  config.user = "u";  // no password
  RecordingSink sink;
  // Without a password the settings check fails before connecting, so "/nonexistent" as the
  // project root is never read.
  const auto found = validate_db(project, "/nonexistent", config, config.validation, std::nullopt, &sink);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].code, "DB_CONN_ERROR");
  EXPECT_EQ(found[0].severity, logic::Severity::error);
  EXPECT_EQ(found[0].message,
            "Failed to connect to DB: Missing DB connection settings (host/port/database/user/password).");
  EXPECT_FALSE(found[0].source.has_value());
  // No stage was started, so validation stopped at the settings check.
  EXPECT_TRUE(sink.stages.empty());
}

// Copies the test server's connection settings into a validation config.
storage::KorvelDbConfig config_for(const ConnectionSettings& settings) {
  storage::KorvelDbConfig config;
  config.host = settings.host;
  config.port = settings.port;
  config.database = settings.database;
  config.user = settings.user;
  config.password = settings.password;
  return config;
}

// Builds a tech.indexes row. where defaults to empty, meaning the index has no predicate.
model::Index index_row(std::string name, std::string columns, std::string where = "") {
  model::Index index;
  index.index_name = std::move(name);
  index.columns = std::move(columns);
  index.where = std::move(where);
  return index;
}

// Malformed index rows cannot come through the project parser, but a Project built by other
// callers may hold them: they are reported first, with their row, and left out of the comparison.
TEST(DbValidationIndexContract, MalformedRowsComeFirstAndAreNotCompared) {
  KORVEL_REQUIRE_TEST_PG();
  // The database holds one table with one partial index, which matches the first ix_qty row once
  // both predicates are normalised.
  testing::ScratchDatabase db("korvel_dbval_contract");
  db.connect().execute_script(
      "CREATE TABLE public.item (id int PRIMARY KEY, qty int);"
      "CREATE INDEX ix_qty ON public.item (qty) WHERE qty > 0;");
  model::Project project;
  project.tables.push_back({"public", "item", "shop", "", "public.item", ""});
  model::Column id;
  id.qualified_table = "public.item";
  id.column = "id";
  id.type = "integer";
  id.pk = "1";
  model::Column qty = id;
  qty.column = "qty";
  qty.pk = "";
  project.columns = {id, qty};
  // Row numbers are positions counted from 1, so ix_bad is row 2, ix_two row 3 and the second
  // ix_qty row 4. The first ix_qty row is well formed and matches the database, so it gives no
  // finding.
  project.tech_indexes = {
      index_row("ix_qty", "public.item.qty", "WHERE (qty > 0)"),
      index_row("ix_bad", "item.qty"),
      index_row("ix_two", "public.item.qty, public.other.id"),
      index_row("ix_qty", "public.item.id"),
  };
  // The process id keeps the temporary root apart from other runs. The root gets an empty
  // .korvel/data directory and is removed before the results are checked.
  const fs::path root = fs::temp_directory_path() / ("korvel-dbval-" + std::to_string(::getpid()));
  fs::create_directories(root / ".korvel" / "data");
  const auto found = validate_db(project, root, config_for(db.settings()), {});
  fs::remove_all(root);

  auto contract = [](long long row, std::string column, std::string message) {
    logic::DiagnosticSource source;
    source.sheet_id = "tech.indexes";
    source.row_number = row;
    source.column = std::move(column);
    return logic::Diagnostic{"DB_INDEX_CONTRACT", std::move(message), logic::Severity::error, source};
  };
  const std::vector<logic::Diagnostic> expected = {
      contract(2, "Columns", "Columns must contain QualifiedColumn tokens in format schema.table.column"),
      contract(3, "Columns", "Columns must reference a single schema.table binding"),
      contract(4, "IndexName", "Duplicate IndexName 'ix_qty' in tech.indexes"),
  };
  // The findings must equal the three contract findings exactly, so the well-formed row and the
  // table add nothing.
  EXPECT_EQ(found, expected);
}

}  // namespace
}  // namespace korvel::db
