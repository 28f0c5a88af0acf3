/*
 * Tests the sheet-population helpers one at a time: whether a sheet is ignored by name or pattern,
 * restoring saved sheet order, qualifying index column names, trimming formula ranges to the rows
 * a sheet fills, and choosing which columns a known sheet shows and where. Each test builds its
 * input from JSON text or a fresh Workbook and compares the result with literal expected values.
 */
#include "korvel/sheets/populate.hpp"

#include <gtest/gtest.h>

#include "korvel/storage/template_config.hpp"
#include "korvel/util/json.hpp"

using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;
using namespace korvel::xlsx;
namespace sheets = korvel::sheets;
using namespace korvel::sheets;

namespace {

// Turns JSON array text into the row objects the sheet functions take, one per element, in order.
std::vector<JsonObject> objects(std::string_view text) {
  std::vector<JsonObject> out;
  const Json parsed = parse_json(text);
  for (const Json& j : parsed.as_array()) out.push_back(j.as_object());
  return out;
}

}  // namespace

// Patterns match from the start of the name only, so "tmp_notes" is ignored but "my tmp_notes" is
// not, though both contain tmp_.
TEST(IsSheetIgnored, NamesAndPatternsFromTheFirstCharacter) {
  korvel::storage::KorvelToolConfig config;
  config.sync.ignore_sheets = {"tech.schemaLegend"};
  // Two of these four patterns do not compile; they must be warned about and skipped rather than
  // thrown, while the others still apply.
  config.sync.ignore_patterns = {"tmp_", "(", "[\xC2\xA0\x01", "draft"};
  struct Case {
    const char* name;
    bool ignored;
  };
  // Stderr is captured across all five lookups, so a broken pattern tried for several names is
  // seen to be reported only once.
  testing::internal::CaptureStderr();
  for (const Case& c : {Case{"tech.schemaLegend", true}, Case{"tmp_notes", true}, Case{"my tmp_notes", false},
                        Case{"draft 2", true}, Case{"tables", false}}) {
    EXPECT_EQ(sheets::is_sheet_ignored(c.name, config), c.ignored) << c.name;
  }
  std::string err = testing::internal::GetCapturedStderr();
  // A broken pattern is reported once, however often it is tried, quoted as Python's repr()
  // quotes it (a no-break space and a control character escaped).
  EXPECT_EQ(err,
            "Warning: Invalid regex in ignored_patterns (ignored): '('\n"
            "Warning: Invalid regex in ignored_patterns (ignored): '[\\xa0\\x01'\n");
}

TEST(ReorderSheetsByIndex, SavedIndexesWinAndOthersKeepTheirPlace) {
  struct Case {
    std::vector<std::string> sheets;
    std::map<std::string, std::int64_t, std::less<>> indexes;
    std::vector<std::string> expected;
  };
  // Each sheet sorts by its saved index, or by its current position when it has none. In the last
  // case legend keeps 1 and ties with b, and a and new tie at 0 and keep their old relative order.
  const Case cases[] = {
      {{"a", "b", "c"}, {}, {"a", "b", "c"}},
      {{"a", "b", "c", "legend"}, {{"b", 0}, {"a", 1}, {"c", 2}}, {"b", "a", "c", "legend"}},
      // At equal wanted positions a sheet without an index comes first.
      {{"a", "legend", "b", "new"}, {{"b", 1}, {"a", 0}, {"new", 0}}, {"a", "new", "legend", "b"}},
  };
  for (const Case& c : cases) {
    Workbook wb;
    // Sheets are added in list order, so their current positions are the 0-based list positions
    // the indexes refer to.
    for (const auto& name : c.sheets) wb.add_sheet(name);
    sheets::reorder_sheets_by_index(wb, c.indexes);
    EXPECT_EQ(wb.sheet_names(), c.expected);
  }
}

// A trimmed QualifiedTable, or Schema plus Table, gives the prefix for column names that lack one.
// Already-qualified names are kept, blank entries are dropped, and the list is rejoined with ", ".
// The table keys are removed from every output row.
TEST(MigrateTechIndexesRows, QualifiesShortColumnNames) {
  auto rows = sheets::migrate_tech_indexes_rows(objects(R"([
    {"IndexName": "a", "QualifiedTable": " sales.orders ", "Columns": "id, sales.orders.code"},
    {"IndexName": "b", "Schema": "s", "Table": "t", "Columns": "a,b,, "},
    {"IndexName": "c", "Schema": "s", "Columns": "x"},
    {"IndexName": "d", "Columns": "y"}
  ])"));
  // " sales.orders " is trimmed, "id" gains the prefix, and the three-part "sales.orders.code"
  // stays as written.
  EXPECT_EQ(korvel::util::dump_json(Json(rows[0])),
            R"({"IndexName": "a", "Columns": "sales.orders.id, sales.orders.code"})");
  // The empty and blank-only entries in "a,b,, " are dropped before rejoining.
  EXPECT_EQ(korvel::util::dump_json(Json(rows[1])), R"({"IndexName": "b", "Columns": "s.t.a, s.t.b"})");
  // Schema alone cannot qualify a name: row c loses its Schema key but keeps "x" as written, and
  // row d, with neither key, is unchanged.
  EXPECT_EQ(korvel::util::dump_json(Json(rows[2])), R"({"IndexName": "c", "Columns": "x"})");
  EXPECT_EQ(korvel::util::dump_json(Json(rows[3])), R"({"IndexName": "d", "Columns": "y"})");
}

// For a sheet with a known data-row count, each formula entry gets to_row = count + 1, since row 1
// is the header. A count of zero removes the sheet's entries, an entry starting past the last data
// row is dropped, sheets not in the map are untouched, and non-object entries are kept.
TEST(LimitFormulasToActiveRows, FilledSheetsGetTheirDataRowsOnly) {
  Json meta = korvel::storage::default_sheet_meta();
  Json formulas = parse_json(R"({"formulas": [
    {"sheet_id": "tables", "from_row": 2, "to_row": 100, "n": 1},
    {"sheet_id": "columns", "from_row": 2, "to_row": 600, "n": 2},
    {"sheet_id": "tech.enums", "from_row": 2, "to_row": 50, "n": 3},
    {"sheet_id": " tables ", "n": 4},
    {"sheet_id": "tables", "from_row": 9, "to_row": 100, "n": 5},
    "not an object"
  ]})");
  // tables has 3 data rows, so its last row is 3 + 1 = 4; columns has 0, so its entry goes.
  Json limited = sheets::limit_formulas_to_active_rows(formulas, meta, {{"tables", 3}, {"columns", 0}});
  const auto& list = limited.get("formulas")->as_array();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].get("to_row")->as_int(), 4);  // 3 rows under the header
  EXPECT_EQ(list[1].get("n")->as_int(), 3);       // columns (0 rows) dropped; tech.enums untouched
  EXPECT_EQ(list[1].get("to_row")->as_int(), 50);
  // Entry n 4 names " tables " with spaces and no range: the id is trimmed to match tables, and
  // the range is filled in as rows 2 to 4.
  EXPECT_EQ(list[2].get("from_row")->as_int(), 2);  // defaults filled in
  EXPECT_EQ(list[2].get("to_row")->as_int(), 4);
  // Four of the six entries remain: n 1, n 3, n 4 and the trailing string, in their original
  // order.
  EXPECT_TRUE(list[3].is_string());  // from_row 9 > row 4: dropped
}

// Without a layout, the columns are the sheet's configured headers followed by custom keys found
// in the rows. A key that is not a safe header ("=bad") and synthetic __unnamed_col_ keys are left
// out. With a v2 layout, preserved columns return at their position hints.
TEST(ResolveKnownSheetColumns, PositionHintsAndFallback) {
  Json meta = korvel::storage::default_sheet_meta();
  const JsonObject& tables = meta.get("sheets")->as_array()[0].as_object();
  auto rows =
      objects(R"([{"Schema": "s", "Table": "t", "Owner": "ann", "=bad": "1", "__unnamed_col_01": "x"}])");
  // No layout: configured headers, then the safe custom headers; synthetic keys are not shown.
  sheets::KnownSheetColumns plain = resolve_known_sheet_columns(tables, rows, JsonObject{}, "tables.jsonl");
  // The six configured tables headers plus Owner make seven bindings at positions 1 to 7.
  ASSERT_EQ(plain.bindings.size(), 7u);
  // The third member is a position hint; a column taken from configuration or from the rows has
  // none.
  EXPECT_EQ(plain.bindings[6], (sheets::KnownSheetColumnBinding{"Owner", "Owner", std::nullopt}));
  EXPECT_EQ(plain.positions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));

  auto v2_rows = objects(R"([{"__unnamed_col_01": "n", "Schema": "s", "Table": "t", "Domain": "d",
                              "Description": "", "QualifiedTable": "", "Color": "", "__unnamed_col_02": "m"}])");
  JsonObject v2 = parse_json(R"({"layout": {
    "visible_column_order": ["__unnamed_col_01", "Schema", "Table", "Domain", "Description", "QualifiedTable",
                             "Color", "__unnamed_col_02"],
    "custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v2",
    "preserved_columns": [
      {"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 1},
      {"storage_key": "__unnamed_col_02", "display_header": "", "kind": "unnamed-analytical", "position_hint": 9}]}})")
                      .as_object();
  // The seven visible columns up to Color take positions 1 to 7, and the second unnamed column
  // takes its hint 9, so position 8 stays empty.
  sheets::KnownSheetColumns restored = resolve_known_sheet_columns(tables, v2_rows, v2, "tables.jsonl");
  EXPECT_EQ(restored.positions, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 9}));
  EXPECT_EQ(restored.bindings[0], (sheets::KnownSheetColumnBinding{"__unnamed_col_01", "", 1}));
}
