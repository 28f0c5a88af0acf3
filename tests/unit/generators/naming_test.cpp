/*
 * Pins the SQLAlchemy generator's text helpers with literal cases: how names are split into words
 * and re-cased, shortened or pluralized, how raw column types become SQLAlchemy and Python
 * annotations with warnings for fallbacks, and how enum and index rows are merged, filtered and
 * ordered. Every check compares exact strings, so any change in spelling, ordering or warning
 * wording shows up here first.
 */
#include "korvel/generators/sqlalchemy/naming.hpp"

#include <gtest/gtest.h>

#include "korvel/generators/sqlalchemy/type_mapping.hpp"

using namespace korvel::generators;
using korvel::model::Index;
using korvel::model::TechEnum;

// An acronym run ends before its last capital ("XMLReport" gives xml, report). Underscores,
// hyphens, spaces and dots are word breaks, and outer spaces are dropped. A digit stays with the
// word before it, and a capital after a digit starts a new one ("Server2Go" gives server2, go).
// The Cyrillic-only name gives empty output in all three styles, as empty input does.
TEST(CaseConversion, SplitsHumpsAcronymsAndSeparators) {
  struct Case {
    const char* input;
    const char* snake;
    const char* camel;
    const char* pascal;
  };
  const Case cases[] = {
      {"XMLReportLine", "xml_report_line", "xmlReportLine", "XmlReportLine"},
      {"Customer_ID", "customer_id", "customerId", "CustomerId"},
      {"user-account 2", "user_account_2", "userAccount2", "UserAccount2"},
      {"Заказы", "", "", ""},
      {"  order.items  ", "order_items", "orderItems", "OrderItems"},
      {"HTTPServer2Go", "http_server2_go", "httpServer2Go", "HttpServer2Go"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(snake_case(c.input), c.snake) << c.input;
    EXPECT_EQ(camel_case(c.input), c.camel) << c.input;
    EXPECT_EQ(pascal_case(c.input), c.pascal) << c.input;
  }
}

TEST(Naming, SuffixPluralAndDomainDirs) {
  // Only one trailing "_id" or "_cd" is removed, so "owner_rk_id" keeps "_rk", and "_id" alone
  // leaves an empty string.
  EXPECT_EQ(strip_fk_suffix("customer_id"), "customer");
  EXPECT_EQ(strip_fk_suffix("status_cd"), "status");
  EXPECT_EQ(strip_fk_suffix("owner_rk_id"), "owner_rk");
  EXPECT_EQ(strip_fk_suffix("_id"), "");
  // "y" becomes "ies" only for words longer than one letter, "s" and "ss" endings take "es", and
  // everything else takes "s".
  EXPECT_EQ(pluralize("category"), "categories");
  EXPECT_EQ(pluralize("day"), "daies");
  EXPECT_EQ(pluralize("y"), "ys");
  EXPECT_EQ(pluralize("status"), "statuses");
  EXPECT_EQ(pluralize("address"), "addresses");
  EXPECT_EQ(pluralize("order"), "orders");
  using korvel::storage::DomainDirNaming;
  EXPECT_EQ(normalize_domain_dir_name("Sales Ops", DomainDirNaming::snake_case), "sales_ops");
  EXPECT_EQ(normalize_domain_dir_name("Sales Ops", DomainDirNaming::camel_case), "salesOps");
  EXPECT_EQ(normalize_domain_dir_name("Sales Ops", DomainDirNaming::pascal_case), "SalesOps");
  // In preserve mode, outer spaces are trimmed and runs of underscores or hyphens collapse to one
  // underscore, dropped at both ends. "--" therefore becomes empty.
  EXPECT_EQ(normalize_domain_dir_name(" __Sales--Ops__ ", DomainDirNaming::preserve), "Sales_Ops");
  EXPECT_EQ(normalize_domain_dir_name("--", DomainDirNaming::preserve), "");
}

TEST(Naming, CheckConstraintNames) {
  // Every part is snake-cased and joined after "ck_".
  EXPECT_EQ(build_check_constraint_name("Orders", "TotalAmount", "NonNegative"),
            "ck_orders_total_amount_non_negative");
  std::string long_name = build_check_constraint_name("customer_subscription_billing_history",
                                                      "invoice_total_amount", "positive_amount");
  // The full name would be 77 characters. The result keeps the first 54 (up to "_total"), then "_"
  // and an 8-character suffix, for 63 in total.
  EXPECT_EQ(long_name, "ck_customer_subscription_billing_history_invoice_total_e8364406");
  EXPECT_EQ(long_name.size(), 63u);
  // Exactly 63 characters stays; 64 is cut and hashed.
  std::string t63(63 - 3 - 4, 'a');  // "ck_" + t + "_b" + "_c"
  EXPECT_EQ(build_check_constraint_name(t63, "b", "c").size(), 63u);
  EXPECT_EQ(build_check_constraint_name(t63, "b", "c"), "ck_" + t63 + "_b_c");
  std::string t64 = t63 + "a";
  std::string hashed = build_check_constraint_name(t64, "b", "c");
  EXPECT_EQ(hashed.size(), 63u);
  // A hashed name still holds at least the first 40 characters of the table name.
  EXPECT_NE(hashed.find(t63.substr(0, 40)), std::string::npos);
}

// Matching ignores case and spaces inside parentheses, and keyword arguments are reduced to
// positions. An enum is found by its schema-qualified name in any case ("Public.Status"). An
// unqualified "status" and "bool" are unknown and fall back to String/str. A "[]" suffix wraps the
// element type, and each extra pair adds dimensions and another list level.
TEST(TypeMapping, RulesInOrder) {
  EnumLookup enums{{"public.status", "Status"}};
  struct Case {
    const char* raw;
    const char* sa;
    const char* py;
  };
  const Case cases[] = {
      {"varchar ( 40 )", "String(40)", "str"},
      {"VARCHAR(255)", "String(255)", "str"},
      {"Varchar", "String", "str"},
      {"numeric(10,2)", "Numeric(10, 2)", "float"},
      {"NUMERIC(precision=12, scale=4)", "Numeric(12, 4)", "float"},
      {"numeric", "Numeric", "float"},
      {"numeric(10)", "Numeric(10)", "float"},
      {"serial", "Integer", "int"},
      {"bigserial", "BigInteger", "int"},
      {"int8", "BigInteger", "int"},
      {"smallint", "SmallInteger", "int"},
      {"timestamptz", "DateTime(timezone=True)", "Any"},
      {"timestamp", "DateTime(timezone=False)", "Any"},
      {"date", "Date", "Any"},
      {"text", "Text", "str"},
      {"boolean", "Boolean", "bool"},
      {"json", "JSON", "Any"},
      {"jsonb", "JSONB", "Any"},
      {"uuid", "UUID", "uuid.UUID"},
      {"char(3)", "CHAR(3)", "str"},
      {"character", "CHAR", "str"},
      {"Public.Status", "Status", "str"},
      {"status", "String", "str"},
      {"bool", "String", "str"},
      // The PostgreSQL types imported schemas hold, by the spellings import writes and by hand.
      {"CHARACTER VARYING(20)", "String(20)", "str"},
      {"character varying", "String", "str"},
      {"DOUBLE PRECISION", "Double", "float"},
      {"float8", "Double", "float"},
      {"REAL", "REAL", "float"},
      {"TSVECTOR", "TSVECTOR", "str"},
      {"TIME", "Time(timezone=False)", "Any"},
      {"TIME WITHOUT TIME ZONE", "Time(timezone=False)", "Any"},
      {"TIME WITH TIME ZONE", "Time(timezone=True)", "Any"},
      {"timetz", "Time(timezone=True)", "Any"},
      {"TIME(3) WITH TIME ZONE", "TIME(timezone=True, precision=3)", "Any"},
      {"INTERVAL", "INTERVAL", "Any"},
      {"INTERVAL DAY TO SECOND(2)", "INTERVAL(fields=\"day to second\", precision=2)", "Any"},
      {"BYTEA", "LargeBinary", "bytes"},
      {"INET", "INET", "Any"},
      {"CIDR", "CIDR", "Any"},
      {"MACADDR", "MACADDR", "str"},
      {"MONEY", "MONEY", "Any"},
      {"CITEXT", "CITEXT", "str"},
      {"public.citext", "CITEXT", "str"},
      {"TEXT[]", "ARRAY(Text)", "list[str]"},
      {"VARCHAR(20)[]", "ARRAY(String(20))", "list[str]"},
      {"NUMERIC(8, 2)[]", "ARRAY(Numeric(8, 2))", "list[float]"},
      {"INTEGER[][]", "ARRAY(Integer, dimensions=2)", "list[list[int]]"},
      {"uuid[]", "ARRAY(UUID)", "list[uuid.UUID]"},
      {"public.status[]", "ARRAY(Status)", "list[str]"},
      // No mapping: the element's own fault makes the whole array unknown.
      {"int4range[]", "String", "str"},
      {"TIMETZ WITH TIME ZONE", "String", "str"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    // The per-case warnings are discarded; the exact warning texts are checked below.
    TypeResult r = map_type(c.raw, enums, &warnings);
    EXPECT_EQ(r.sa_type, c.sa) << c.raw;
    EXPECT_EQ(r.python_type, c.py) << c.raw;
  }
  std::vector<std::string> warnings;
  EXPECT_TRUE(map_type("Public.Status", enums, &warnings).is_enum);
  EXPECT_TRUE(map_type("jsonb", enums, &warnings).uses_jsonb);
  // Enum and JSONB matches add no warnings.
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(map_type("public.status[]", enums, &warnings).is_enum);
  EXPECT_TRUE(warnings.empty());
  map_type("", enums, &warnings);
  map_type(" bool ", enums, &warnings);
  map_type("int4range[]", enums, &warnings);
  // Exactly one warning per fallback: empty input has its own text, and the raw type is quoted
  // trimmed (" bool " as 'bool') and, for arrays, whole.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Column type is empty; using String");
  EXPECT_EQ(warnings[1], "Unknown type 'bool'; using String");
  EXPECT_EQ(warnings[2], "Unknown type 'int4range[]'; using String");
  EXPECT_TRUE(is_serial_type("serial"));
  EXPECT_TRUE(is_serial_type("bigserial"));
  // int8 maps to BigInteger but is not a serial type.
  EXPECT_FALSE(is_serial_type("int8"));
}

// Rows with the same schema and name merge in first-seen order. Values are split on commas,
// trimmed, stripped of single quotes and kept once, so "b" appears only once. crm.order_state is a
// separate entry with the same var_name. An empty value string gives one empty value, a lone quote
// stays as "'", and the row with no schema or name is dropped, which leaves 4 entries.
TEST(EnumCatalog, MergesRowsAndStripsQuotes) {
  std::vector<TechEnum> rows = {
      {"public", "order_state", "a, b", "", ""}, {"public", "order_state", "'b', c", "", ""},
      {"crm", "order_state", "x", "", ""},       {"public", "empty_one", "", "", ""},
      {"public", "quote_one", "'", "", ""},      {"", "", "ignored", "", ""},
  };
  EnumCatalog catalog = build_enum_catalog(rows);
  ASSERT_EQ(catalog.size(), 4u);
  EXPECT_EQ(catalog[0].first, "public.order_state");
  EXPECT_EQ(catalog[0].second.var_name, "OrderState");
  EXPECT_EQ(catalog[0].second.values, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(catalog[1].first, "crm.order_state");
  EXPECT_EQ(catalog[1].second.var_name, "OrderState");
  EXPECT_EQ(catalog[2].second.values, (std::vector<std::string>{""}));
  EXPECT_EQ(catalog[3].second.values, (std::vector<std::string>{"'"}));
}

// ix_b's WHERE text has its whitespace collapsed and trimmed, and "yes" counts as unique. Entries
// are sorted by name, so ix_a comes first. A row spanning two tables or using unqualified tokens
// is dropped with a warning, and a row with no name is dropped silently. The second ix_a on
// public.USERS matches public.users without regard to case, and its warning quotes the row's own
// spelling. Warnings follow input order.
TEST(IndexContexts, SkipsBadRowsAndSortsByName) {
  std::vector<Index> rows = {
      {"ix_b", "public.users.email", "", "  qty >\n 0 "},
      {"ix_a", "public.users.id, public.users.email", "yes", ""},
      {"ix_mixed", "public.a.x, public.b.y", "", ""},
      {"ix_bad", "x.y", "", ""},
      {"", "public.users.id", "", ""},
      {"ix_a", "public.USERS.id", "", ""},
  };
  std::vector<std::string> warnings;
  auto out = build_index_contexts(rows, &warnings);
  ASSERT_EQ(out.count("public.users"), 1u);
  const auto& list = out["public.users"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "ix_a");
  EXPECT_TRUE(list[0].unique);
  EXPECT_EQ(list[0].columns, (std::vector<std::string>{"id", "email"}));
  EXPECT_EQ(list[1].where, "qty > 0");
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Index 'ix_mixed' skipped: Columns must reference a single table",
                          "Index 'ix_bad' skipped: Columns must use QualifiedColumn tokens",
                          "Duplicate IndexName 'ix_a' on public.USERS skipped during codegen",
                      }));
}
