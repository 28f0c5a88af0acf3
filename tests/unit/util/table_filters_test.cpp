/*
 * Tests the table filter helpers. parse_csv_list splits a comma list, parse_table_filters
 * normalises entries into unqualified and schema-qualified sets, and is_table_selected applies the
 * include sets and then the exclude sets to a table name. The last test chains all three the way a
 * caller would, from raw text to a decision.
 */
#include "korvel/util/table_filters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace korvel::util {
namespace {

using Strings = std::vector<std::string>;
using Set = std::set<std::string>;

TEST(ParseCsvList, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    std::optional<std::string> raw;
    Strings expected;
  };
  // An absent value and a list of blanks both give an empty vector; inner spaces, as in 'a b',
  // stay.
  const Case cases[] = {
      {" a, ,b ,, ", {"a", "b"}},
      {"", {}},
      {std::nullopt, {}},
      {",,, ,", {}},
      {"Orders,orders,Orders", {"Orders", "orders", "Orders"}},  // order, case and duplicates kept
      {"\tsales.lines\n", {"sales.lines"}},
      {"\u00a0x\u00a0,y", {"x", "y"}},  // Unicode whitespace is trimmed like Python's strip()
      {"a b, c", {"a b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_csv_list(c.raw), c.expected) << (c.raw ? *c.raw : "<absent>");
  }
}

TEST(ParseTableFilters, SortsEntriesIntoUnqualifiedAndQualifiedSets) {
  struct Case {
    std::optional<Strings> raw;
    Set unqualified;
    Set qualified;
  };
  // Entries are trimmed and lower-cased, non-ASCII letters too ('ÄRZTE' becomes 'ärzte'), and
  // blank ones are dropped. One dot makes an entry qualified. The sets fold entries that differ
  // only in case.
  const Case cases[] = {
      {Strings{"Orders", "Sales.Lines", " "}, {"orders"}, {"sales.lines"}},
      {std::nullopt, {}, {}},
      {Strings{}, {}, {}},
      {Strings{"", "  "}, {}, {}},
      {Strings{" ÄRZTE ", "Straße.X"}, {"ärzte"}, {"straße.x"}},
      {Strings{"a", "A", "s.a", "S.A"}, {"a"}, {"s.a"}},
  };
  for (const Case& c : cases) {
    TableFilter filter = parse_table_filters(c.raw);
    EXPECT_EQ(filter.unqualified, c.unqualified);
    EXPECT_EQ(filter.qualified, c.qualified);
  }
}

TEST(ParseTableFilters, NamesEveryInvalidEntryAtOnceAsWritten) {
  struct Case {
    Strings raw;
    std::string message;
  };
  // Every bad entry is listed in input order, trimmed but with its case kept: ' Sales.X.Y ' is
  // reported as 'Sales.X.Y'. Valid entries around bad ones are left out of the message.
  const Case cases[] = {
      {{"a.b.c", ".t", "s."}, "invalid table filter entries: a.b.c, .t, s. (expected table or schema.table)"},
      {{"ok", " Sales.X.Y ", "fine.t", "."},
       "invalid table filter entries: Sales.X.Y, . (expected table or schema.table)"},
  };
  for (const Case& c : cases) {
    try {
      parse_table_filters(c.raw);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const TableFilterError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      // TableFilterError must also be catchable as std::invalid_argument.
      EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&error), nullptr);
    }
  }
}

TEST(IsTableSelected, AppliesIncludeThenExclude) {
  struct Case {
    const char* table;
    Set include_unqualified, include_qualified, exclude_unqualified, exclude_qualified;
    bool selected;
  };
  // Fields in order: table, include unqualified, include qualified, exclude unqualified, exclude
  // qualified, expected result.
  const Case cases[] = {
      {"crm.orders", {"orders"}, {}, {}, {"sales.orders"}, true},
      {"sales.orders", {"orders"}, {}, {}, {"sales.orders"}, false},
      // names without a schema pass whatever the filters say
      {"orders", {"other"}, {"x.y"}, {"orders"}, {"s.orders"}, true},
      {"", {"other"}, {}, {}, {}, true},
      {"  ", {"other"}, {}, {}, {}, true},
      // no include filter: everything is included
      {"public.t", {}, {}, {}, {}, true},
      {"public.t", {}, {}, {"t"}, {}, false},
      // qualified include only matches that schema
      {"public.t", {}, {"public.t"}, {}, {}, true},
      {"other.t", {}, {"public.t"}, {}, {}, false},
      // exclusion wins over inclusion
      {"public.t", {"t"}, {"public.t"}, {}, {"public.t"}, false},
      // the name is trimmed and lower-cased; the table part is after the first dot
      {"  Public.T ", {"t"}, {}, {}, {}, true},
      {"a.b.c", {"b.c"}, {}, {}, {}, true},
      {"a.b.c", {"c"}, {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_table_selected(c.table, c.include_unqualified, c.include_qualified, c.exclude_unqualified,
                                c.exclude_qualified),
              c.selected)
        << "table '" << c.table << "'";
  }
}

TEST(IsTableSelected, AcceptsParsedFilters) {
  // Include 'orders' in any schema and exclude only 'sales.orders'. 'Sales.Orders' is lower-cased
  // before matching, so it is excluded, and 'crm.lines' fails the include.
  TableFilter include = parse_table_filters(parse_csv_list("Orders"));
  TableFilter exclude = parse_table_filters(parse_csv_list("sales.orders"));
  EXPECT_TRUE(is_table_selected("crm.orders", include, exclude));
  EXPECT_FALSE(is_table_selected("Sales.Orders", include, exclude));
  EXPECT_FALSE(is_table_selected("crm.lines", include, exclude));
}

}  // namespace
}  // namespace korvel::util
