/*
 * Tests the catalog reader and the row readers against a scratch PostgreSQL database that is built
 * once per suite from the rich_schema.sql fixture. SetUpTestSuite creates the database, sets its
 * default timezone and runs the fixture; SetUp then gives each test its own Connection and a
 * CatalogReader over it. The tests cover table listing, column types and defaults, keys, indexes,
 * enums, comments, conversion of cell values into Json, batched streaming and the quoting of
 * hostile names. All tests share one database, so tests that add objects use IF NOT EXISTS, and a
 * test that inserts a row deletes it again.
 */
#include "korvel/db/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>

#include "pg_test_support.hpp"

namespace korvel::db {
namespace {

using testing::ScratchDatabase;
using util::Json;

// Names holding a double quote, a semicolon, a space and non-ASCII letters, used to check that
// such names survive quoting and catalog reads unchanged.
const std::string k_weird_schema = "we\"ird;schema";
const std::string k_weird_table = "Straße \"x\";y";

// Returns the whole content of a file under the fixtures directory's db folder as one string.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(KORVEL_TEST_FIXTURES) + "/db/" + name);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

class CatalogTest : public ::testing::Test {
 protected:
  // Runs once before the suite. Without test server settings it returns at once and leaves s_db
  // null. The timezone is set on the database, not the session, so every connection opened later
  // in SetUp reads timestamptz values in that zone, which RowValuesKeepTheirKinds depends on.
  static void SetUpTestSuite() {
    if (!testing::test_server_settings()) return;
    s_db = std::make_unique<ScratchDatabase>("korvel_catalog");
    Connection setup = s_db->connect();
    // The database name goes through quote_ident because it is pasted into the statement text.
    setup.execute_script("ALTER DATABASE " + quote_ident(s_db->settings().database) +
                         " SET timezone TO 'Asia/Kolkata'");
    setup.execute_script(read_fixture("rich_schema.sql"));
  }
  static void TearDownTestSuite() { s_db.reset(); }

  // KORVEL_REQUIRE_TEST_PG has to come first, because s_db is still null when the suite setup
  // found no server. The reader is built over the connection, so it is created after it.
  void SetUp() override {
    KORVEL_REQUIRE_TEST_PG();
    m_conn = std::make_unique<Connection>(s_db->connect());
    m_reader = std::make_unique<CatalogReader>(*m_conn);
  }

  CatalogReader& reader() { return *m_reader; }
  Connection& conn() { return *m_conn; }

  static std::unique_ptr<ScratchDatabase> s_db;
  // m_conn is declared before m_reader, so m_reader is destroyed first and never outlives the
  // connection it reads through.
  std::unique_ptr<Connection> m_conn;
  std::unique_ptr<CatalogReader> m_reader;
};

// Out-of-class definition of the static member, which starts empty until SetUpTestSuite fills it.
std::unique_ptr<ScratchDatabase> CatalogTest::s_db;

// Each schema's expected list is in name order and leaves out views. An unknown schema gives an
// empty list, not an error.
TEST_F(CatalogTest, TableNamesListTablesOnlyInNameOrder) {
  const struct {
    std::string schema;
    std::vector<std::string> tables;
  } cases[] = {
      // The view and the materialized view of app are not tables.
      {"app", {"counters", "customers", "no_key", "order_lines", "orders"}},
      {"ref", {"all_types", "currency"}},
      {k_weird_schema, {k_weird_table}},
      {"no_such_schema", {}},
  };
  // The streamed schema name labels a failure, so it shows which case went wrong.
  for (const auto& c : cases) {
    EXPECT_EQ(reader().table_names(c.schema), c.tables) << c.schema;
  }
  EXPECT_TRUE(reader().has_table("app", "orders"));
  EXPECT_FALSE(reader().has_table("app", "Orders"));  // names are exact
  EXPECT_FALSE(reader().has_table("app", "customer_emails"));
  EXPECT_FALSE(reader().has_table("ref", "orders"));
  // Asking for the columns of something that is not a table throws DbQueryError instead of
  // returning an empty list.
  EXPECT_THROW(reader().columns("app", "customer_emails"), DbQueryError);
}

// Each case expects type and compare_type to be the same upper-case text. Domains report their
// base type, and enum columns report their schema-qualified type name. default_expr is the
// server's rendering of the default, casts included, and comment is empty when the column has
// none.
TEST_F(CatalogTest, ColumnsCarryBothTypeFormsNullabilityDefaultsAndComments) {
  const struct {
    std::string schema, table, column, type;
    bool nullable;
    std::optional<std::string> default_expr, comment;
  } cases[] = {
      {"app", "customers", "id", "BIGINT", false, "nextval('app.customers_id_seq'::regclass)", {}},
      {"app", "customers", "email", "VARCHAR(255)", false, {}, "Login e-mail"},
      {"app", "customers", "full_name", "TEXT", true, {}, {}},
      {"app", "customers", "created_at", "TIMESTAMP WITH TIME ZONE", false, "now()", {}},
      {"app", "customers", "updated_at", "TIMESTAMP(3)", true, {}, {}},
      {"app", "customers", "seen_at", "TIMESTAMP WITHOUT TIME ZONE", true, {}, {}},
      {"app", "customers", "balance", "NUMERIC(10, 2)", true, "0", {}},
      {"app", "customers", "ratio", "DOUBLE PRECISION", true, {}, {}},
      {"app", "customers", "profile", "JSONB", true, {}, {}},
      {"app", "customers", "settings", "JSON", true, {}, {}},
      {"app", "customers", "external_id", "UUID", true, {}, {}},
      {"app", "customers", "code", "VARCHAR(8)", true, {}, {}},  // domain: its base type
      {"app", "customers", "tags", "TEXT[]", true, {}, {}},
      {"app", "customers", "initials", "CHAR(2)", true, {}, {}},
      {"app", "orders", "status", "app.order_status", false, "'new'::app.order_status", {}},
      {"app", "orders", "amount", "NUMERIC", false, {}, {}},
      {"app", "orders", "note", "VARCHAR", true, {}, {}},
      {"app", "order_lines", "qty", "INTEGER", true, "1", {}},
      {k_weird_schema, k_weird_table, "Größe", "INTEGER", false, {}, "Maß"},
      {k_weird_schema, k_weird_table, "mood", k_weird_schema + ".Stimmung", true, {}, {}},
  };
  // The trace names schema, table and column, so a failure in the loop points at its case.
  // ASSERT_NE returns from the whole test at the first column that cannot be found.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema + "." + c.table + "." + c.column);
    const ColumnInfo* column = reader().table(c.schema, c.table).find_column(c.column);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->type, c.type);
    EXPECT_EQ(column->compare_type, c.type);
    EXPECT_EQ(column->nullable, c.nullable);
    EXPECT_EQ(column->default_expr, c.default_expr);
    EXPECT_EQ(column->comment, c.comment);
  }
  // Enum columns also carry the enum's schema and name as separate fields, while other columns
  // leave enum_name empty.
  const auto& status = *reader().table("app", "orders").find_column("status");
  EXPECT_EQ(status.enum_schema, "app");
  EXPECT_EQ(status.enum_name, "order_status");
  EXPECT_EQ(reader().table("app", "customers").find_column("email")->enum_name, std::nullopt);
  // sql_type keeps the server's own lower-case spelling, unlike the upper-case type form checked
  // above.
  EXPECT_EQ(reader().table("app", "customers").find_column("email")->sql_type, "character varying(255)");

  // columns() returns columns in table definition order, not name order: order_no comes first and
  // note last.
  std::vector<std::string> order;
  for (const auto& column : reader().columns("app", "orders")) order.push_back(column.name);
  EXPECT_EQ(order, (std::vector<std::string>{"order_no", "region", "customer_id", "status", "amount",
                                             "placed_on", "note"}));
}

// Every case is a column of app.counters. A serial column has a default and owns its sequence. An
// identity column owns a sequence but has no default expression. A generated column has
// generated_expr and no default.
TEST_F(CatalogTest, SerialIdentityAndGeneratedColumnsAreTold) {
  const struct {
    std::string column;
    IdentityKind identity;
    bool serial;
    std::optional<std::string> sequence;
    bool has_default, generated;
  } cases[] = {
      {"id", IdentityKind::none, true, "app.counters_id_seq", true, false},
      {"big", IdentityKind::none, true, "app.counters_big_seq", true, false},
      {"ident", IdentityKind::by_default, false, "app.counters_ident_seq", false, false},
      {"doubled", IdentityKind::none, false, {}, false, true},
      // nextval() of a sequence the column does not own is a plain default.
      {"plain_default", IdentityKind::none, false, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    const ColumnInfo* column = reader().table("app", "counters").find_column(c.column);
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->identity, c.identity);
    EXPECT_EQ(column->is_serial, c.serial);
    EXPECT_EQ(column->owned_sequence, c.sequence);
    EXPECT_EQ(column->default_expr.has_value(), c.has_default);
    EXPECT_EQ(column->generated_expr.has_value(), c.generated);
  }
  // A GENERATED ALWAYS identity column is reported as IdentityKind::always, as opposed to
  // by_default above.
  EXPECT_EQ(reader().table("app", "orders").find_column("order_no")->identity, IdentityKind::always);
}

TEST_F(CatalogTest, KeysAndConstraints) {
  // Primary key columns come in key order: orders defines order_no before region, yet the key
  // reads region then order_no.
  EXPECT_EQ(reader().primary_key("app", "orders").name, "orders_pkey");
  EXPECT_EQ(reader().primary_key("app", "orders").columns, (std::vector<std::string>{"region", "order_no"}));
  EXPECT_EQ(reader().primary_key("app", "order_lines").columns,
            (std::vector<std::string>{"region", "order_no", "line_no"}));
  // A table without a primary key gives an empty name and no columns instead of throwing.
  EXPECT_EQ(reader().primary_key("app", "no_key").name, std::nullopt);
  EXPECT_TRUE(reader().primary_key("app", "no_key").columns.empty());

  // A composite foreign key is one entry that lists its columns and the referred columns in
  // matching positions.
  const auto& composite = reader().foreign_keys("app", "order_lines");
  ASSERT_EQ(composite.size(), 1u);
  EXPECT_EQ(composite[0].columns, (std::vector<std::string>{"region", "order_no"}));
  EXPECT_EQ(composite[0].referred_schema, "app");
  EXPECT_EQ(composite[0].referred_table, "orders");
  EXPECT_EQ(composite[0].referred_columns, (std::vector<std::string>{"region", "order_no"}));

  // The two single-column keys of the weird table are expected in this fixed order, the
  // ref.currency key first.
  const auto& weird = reader().foreign_keys(k_weird_schema, k_weird_table);
  ASSERT_EQ(weird.size(), 2u);
  EXPECT_EQ(weird[0].columns, std::vector<std::string>{"ref_currency"});
  EXPECT_EQ(weird[0].referred_schema, "ref");
  EXPECT_EQ(weird[0].referred_table, "currency");
  EXPECT_EQ(weird[1].columns, std::vector<std::string>{"ref_customer"});
  EXPECT_EQ(weird[1].referred_schema, "app");
  EXPECT_EQ(weird[1].referred_columns, std::vector<std::string>{"id"});

  const auto& uniques = reader().unique_constraints("app", "orders");
  ASSERT_EQ(uniques.size(), 1u);
  EXPECT_EQ(uniques[0].name, "orders_region_note_key");
  EXPECT_EQ(uniques[0].columns, (std::vector<std::string>{"region", "note"}));
  ASSERT_EQ(reader().unique_constraints(k_weird_schema, k_weird_table).size(), 1u);
  // The column name keeps its embedded double quote as plain text, without SQL escaping.
  EXPECT_EQ(reader().unique_constraints(k_weird_schema, k_weird_table)[0].columns,
            std::vector<std::string>{"a\"b"});

  // The checks come in this order, which is also their name order. sqltext is the server's
  // rendering, so the constants carry ::numeric casts.
  const auto& checks = reader().check_constraints("app", "orders");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "orders_amount_check");
  EXPECT_EQ(checks[0].sqltext, "amount > 0::numeric");
  EXPECT_EQ(checks[1].name, "orders_amount_range");
  EXPECT_EQ(checks[1].sqltext, "amount >= 0::numeric AND amount <= 1000000::numeric");
  // A domain's check belongs to the domain, not to the table.
  EXPECT_TRUE(reader().check_constraints("app", "order_lines").empty());
}

// Each index must match the expected entry at the same position, so the list is in the reader's
// order, here also name order. An expression key shows up as std::nullopt in columns with
// has_expressions set, and the predicate is stored without WHERE. backs_constraint is true only
// for the index behind the unique constraint.
TEST_F(CatalogTest, IndexesTellExpressionsIncludesOpclassesAndPredicates) {
  struct Expected {
    std::string name;
    std::vector<std::optional<std::string>> columns;
    bool expressions, unique;
    std::optional<std::string> predicate;
    std::vector<std::string> include;
    bool opclass, backs_constraint;
  };
  const std::vector<Expected> expected = {
      {"orders_customer_incl_idx", {"customer_id"}, false, false, {}, {"amount"}, false, false},
      {"orders_customer_placed_uidx", {"customer_id", "placed_on"}, false, true, {}, {}, false, false},
      {"orders_lower_note_idx", {std::nullopt}, true, false, {}, {}, false, false},
      {"orders_mixed_idx", {"customer_id", std::nullopt}, true, false, {}, {}, false, false},
      {"orders_note_pattern_idx", {"note"}, false, false, {}, {}, true, false},
      {"orders_region_note_key", {"region", "note"}, false, true, {}, {}, false, true},
      {"orders_status_idx",
       {"status"},
       false,
       false,
       "status <> 'shipped'::app.order_status",
       {},
       false,
       false},
  };
  const auto& indexes = reader().indexes("app", "orders");  // the primary key's index is left out
  // Seven entries are expected, which holds only because the primary key's index is left out.
  ASSERT_EQ(indexes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& index = indexes[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(index.name, e.name);
    EXPECT_EQ(index.columns, e.columns);
    EXPECT_EQ(index.has_expressions, e.expressions);
    EXPECT_EQ(index.unique, e.unique);
    EXPECT_EQ(index.predicate, e.predicate);
    EXPECT_EQ(index.include_columns, e.include);
    EXPECT_EQ(index.has_custom_opclass, e.opclass);
    EXPECT_EQ(index.backs_constraint, e.backs_constraint);
    EXPECT_EQ(index.method, "btree");
  }
  // The positions rely on the order checked above: 2 is orders_lower_note_idx and 4 is
  // orders_note_pattern_idx.
  EXPECT_EQ(indexes[2].expressions, std::vector<std::string>{"lower(note::text)"});
  EXPECT_EQ(indexes[4].opclasses, std::vector<std::string>{"varchar_pattern_ops"});
}

// Labels are expected in the enum's sort order, and comment is empty when the enum has none. A
// label with a semicolon and a space comes back whole, and an unknown schema yields no enums.
TEST_F(CatalogTest, EnumsInSortOrderWithComments) {
  const auto& app = reader().enums("app");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_EQ(app[0].schema, "app");
  EXPECT_EQ(app[0].name, "order_status");
  EXPECT_EQ(app[0].labels, (std::vector<std::string>{"draft", "new", "paid", "shipped"}));
  EXPECT_EQ(app[0].comment, "Lifecycle of an order");

  const auto& weird = reader().enums(k_weird_schema);
  ASSERT_EQ(weird.size(), 1u);
  EXPECT_EQ(weird[0].name, "Stimmung");
  EXPECT_EQ(weird[0].labels, (std::vector<std::string>{"gut", "schlecht; sehr"}));
  EXPECT_EQ(weird[0].comment, std::nullopt);
  EXPECT_TRUE(reader().enums("no_such_schema").empty());
}

// Table comments come back verbatim, quotes and non-ASCII text included. A table without a comment
// gives std::nullopt.
TEST_F(CatalogTest, TableCommentsKeepTheirText) {
  EXPECT_EQ(reader().table_comment("app", "customers"), "People who order");
  EXPECT_EQ(reader().table_comment(k_weird_schema, k_weird_table), "Größe; \"quoted\"");
  EXPECT_EQ(reader().table_comment("app", "orders"), std::nullopt);
}

TEST_F(CatalogTest, RowValuesKeepTheirKinds) {
  // read_table_rows returns the column names and every row of the table as Json cells.
  const TableRows rows = read_table_rows(conn(), "ref", "all_types");
  ASSERT_EQ(rows.rows.size(), 3u);
  // Finds the position of a column by name and returns that cell of the given row.
  auto value = [&](std::size_t row, const std::string& column) {
    const auto it = std::find(rows.columns.begin(), rows.columns.end(), column);
    EXPECT_NE(it, rows.columns.end()) << column;
    return rows.rows[row][static_cast<std::size_t>(it - rows.columns.begin())];
  };
  // Integers, booleans and domains over integers keep their kind, and the bigint case checks that
  // no precision is lost. Numerics and floats become floating Json, the real 0.1 included. Dates,
  // times, intervals, json, arrays, bytea and enum values stay in the server's text form, and SQL
  // NULL becomes an empty Json.
  const struct {
    std::size_t row;
    std::string column;
    Json expected;
  } cases[] = {
      {0, "pos", Json(1)},
      {0, "b", Json(true)},
      {1, "b", Json(false)},
      {2, "b", Json()},
      {0, "i2", Json(-2)},
      {0, "i8", Json(static_cast<long long>(9007199254740993LL))},  // beyond a double's precision
      {0, "n", Json(10.5)},                                         // NUMERIC 10.50
      {0, "f8", Json(1.5)},
      {0, "f4", Json(0.1)},
      {1, "n_free", Json(0.001)},
      {0, "d", Json("2024-02-29")},
      {1, "d", Json("0044-03-15 BC")},
      {0, "t", Json("13:14:15")},
      {1, "t", Json("00:00:00.000001")},
      {0, "ttz", Json("13:14:15+02:00")},
      {0, "ts", Json("2024-01-02 03:04:05.500000")},
      {1, "ts", Json("infinity")},
      {0, "tstz", Json("2024-01-02 08:34:05+05:30")},  // the session's zone
      {1, "tstz", Json("2024-06-30 23:59:59.123456+05:30")},
      {0, "u", Json("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {0, "j", Json("{\"k\": [1, 2]}")},
      {0, "arr", Json("{1,2,3}")},
      {0, "iv", Json("1 day 02:00:00")},
      {0, "bin", Json("\\x0102")},
      {0, "c", Json("green")},
      {0, "txt", Json("")},  // empty text is not null
      {2, "txt", Json()},
      {0, "dom", Json(7)},  // domain over integer
  };
  for (const auto& c : cases) {
    EXPECT_EQ(value(c.row, c.column), c.expected) << c.row << " " << c.column;
  }
  // A NaN numeric and an infinite double precision value are still floating Json, not text.
  EXPECT_TRUE(value(1, "n").is_float());
  EXPECT_TRUE(std::isnan(value(1, "n").as_float()));
  EXPECT_TRUE(std::isinf(value(1, "f8").as_float()));
  EXPECT_TRUE(value(0, "n_free").is_float());
  // A numeric beyond the floating range keeps its exact digits.
  ASSERT_TRUE(value(2, "n_free").is_string());
  // A 1 followed by 400 zeros is larger than any double can hold, so the value is kept as its
  // digit string.
  EXPECT_EQ(value(2, "n_free").as_string(), "1" + std::string(400, '0'));
}

// The table is created only once because the suite shares one database. Batch sizes of 1, 7, 15,
// 16 and 2000 cover a batch of one row, batches that split the 15 rows unevenly, one exact batch
// and batches larger than the table. An empty column list reads all columns, and each run has to
// see all 15 values from 1 to 15.
TEST_F(CatalogTest, RowsStreamAcrossBatchBoundaries) {
  conn().execute_script(
      "CREATE TABLE IF NOT EXISTS public.series AS SELECT g AS n FROM generate_series(1, 15) g");
  for (int batch : {1, 7, 15, 16, 2000}) {
    std::vector<std::int64_t> seen;
    for_each_row(
        conn(), "public", "series", {}, [&](const std::vector<Json>& v) { seen.push_back(v[0].as_int()); },
        batch);
    ASSERT_EQ(seen.size(), 15u) << batch;
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 15);
  }
}

// Only the count and the sum are checked. The sum of 1..200000 is 200000 * 200001 / 2 =
// 20000100000, so any row lost or read twice changes it.
TEST_F(CatalogTest, LargeTablesStreamWithoutHoldingAllRows) {
  conn().execute_script(
      "CREATE TABLE IF NOT EXISTS public.big AS SELECT g AS id, 'name ' || g AS name "
      "FROM generate_series(1, 200000) g");
  std::int64_t count = 0;
  std::int64_t sum = 0;
  for_each_row(conn(), "public", "big", {"id"}, [&](const std::vector<Json>& v) {
    ++count;
    sum += v[0].as_int();
  });
  EXPECT_EQ(count, 200000);
  EXPECT_EQ(sum, 200000LL * 200001LL / 2);
  // The read-only transaction is over and the connection usable.
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(conn().query("SELECT 1").text(0, 0), "1");
}

TEST_F(CatalogTest, NamedColumnsAndMissingObjects) {
  // Named columns come back in the order asked for. The currency table has no rows yet, so rows is
  // empty.
  const TableRows rows = read_table_rows(conn(), "ref", "currency", {"name", "code"});
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"name", "code"}));
  EXPECT_TRUE(rows.rows.empty());

  // An unknown column, a table name in the wrong case and a column name in the wrong case all
  // throw DbQueryError. Afterwards no transaction is left open.
  EXPECT_THROW(read_table_rows(conn(), "ref", "currency", {"nope"}), DbQueryError);
  EXPECT_THROW(read_table_rows(conn(), "ref", "Currency"), DbQueryError);
  EXPECT_THROW(read_table_rows(conn(), "ref", "currency", {"CODE"}), DbQueryError);
  EXPECT_FALSE(conn().in_transaction());

  // A failure inside the callback ends the read cleanly as well.
  conn().execute_script("INSERT INTO ref.currency VALUES ('EUR', 'Euro', 1, true, 'red')");
  EXPECT_THROW(for_each_row(conn(), "ref", "currency", {},
                            [](const std::vector<Json>&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_FALSE(conn().in_transaction());
  // The row is still there after the failed read, so the thrown error did not change the data.
  EXPECT_EQ(read_table_rows(conn(), "ref", "currency").rows.size(), 1u);
  conn().execute_script("DELETE FROM ref.currency");
}

// Schema, table and column names carry quotes, semicolons and comment markers, and the objects are
// created through quote_ident and quote_qualified. If any read pasted a name in unquoted, the DROP
// TABLE of app.no_key would run, which the check through a fresh reader at the end rules out.
TEST_F(CatalogTest, HostileNamesAreQuotedNotExecuted) {
  const std::string schema = "s\"; DROP TABLE app.no_key; --";
  const std::string table = "t'); DROP TABLE app.no_key; --";
  conn().execute_script("CREATE SCHEMA IF NOT EXISTS " + quote_ident(schema));
  conn().execute_script("CREATE TABLE IF NOT EXISTS " + quote_qualified(schema, table) + " (" +
                        quote_ident("c\"; --") + " integer)");
  conn().execute_script("INSERT INTO " + quote_qualified(schema, table) + " VALUES (42)");

  EXPECT_EQ(reader().table_names(schema), std::vector<std::string>{table});
  EXPECT_EQ(reader().columns(schema, table).at(0).name, "c\"; --");
  const TableRows rows = read_table_rows(conn(), schema, table, {"c\"; --"});
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], Json(42));
  EXPECT_TRUE(CatalogReader(conn()).has_table("app", "no_key"));
}

TEST_F(CatalogTest, SnapshotMatchesPerTableReads) {
  // read_schema_catalog reads the whole schema in one go. Its tables must agree with the per-table
  // reads on names, column counts and index counts, and find_table returns null for an unknown
  // table.
  const SchemaCatalog snapshot = read_schema_catalog(conn(), "app");
  ASSERT_EQ(snapshot.table_names(), reader().table_names("app"));
  for (const auto& table : snapshot.tables) {
    EXPECT_EQ(table.columns.size(), reader().columns("app", table.name).size()) << table.name;
    EXPECT_EQ(table.indexes.size(), reader().indexes("app", table.name).size()) << table.name;
  }
  EXPECT_EQ(snapshot.find_table("nope"), nullptr);
}

}  // namespace
}  // namespace korvel::db
