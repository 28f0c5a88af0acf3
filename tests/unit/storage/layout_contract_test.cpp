/*
 * Tests checking a stored layout record against the "tables" headers, the effective column classes
 * and the sheet's rows. The record holds a visible column order, custom columns, missing
 * optional-system columns, a contract version and, for v2, preserved-column descriptors.
 * find_known_sheet_layout_violation returns a message when the record is inconsistent, and
 * parse_consistent_known_sheet_layout returns the typed record only when it is consistent. Each
 * case asserts that both agree. Classes come from get_known_sheet_column_classes, so configuration
 * decides which columns may be listed as missing. A round-trip test checks the JSON form of the
 * typed record.
 */
#include "korvel/storage/layout_contract.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using korvel::storage::KnownSheetLayout;
using korvel::util::dump_json;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;

// Canonical "tables" headers in catalog order, matching the header list used in the configuration
// entries below.
const std::vector<std::string> k_headers = {"Schema",      "Table",          "Domain",
                                            "Description", "QualifiedTable", "Color"};

// Effective classes for an unconfigured "tables" entry: Schema, Table, Domain and QualifiedTable
// required, Description and Color optional-system.
korvel::storage::ColumnClasses tables_classes() {
  return korvel::storage::get_known_sheet_column_classes(
      parse_json(
          R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"]})")
          .as_object());
}

// Turns a JSON array of row objects into the vector form the contract functions take.
std::vector<JsonObject> rows_of(const std::string& json) {
  std::vector<JsonObject> out;
  const Json doc = parse_json(json);
  for (const auto& r : doc.as_array()) out.push_back(r.as_object());
  return out;
}

// A row with every canonical key. The Owner variant drops Description and adds custom column
// Owner, and the unnamed variant adds synthetic key "__unnamed_col_01".
constexpr const char* k_row =
    R"({"Schema": "s", "Table": "t", "Domain": "d", "Description": "", "QualifiedTable": "s.t", "Color": ""})";
constexpr const char* k_row_owner =
    R"({"Schema": "s", "Table": "t", "Domain": "d", "QualifiedTable": "s.t", "Color": "", "Owner": "me"})";
constexpr const char* k_row_unnamed =
    R"({"Schema": "s", "Table": "t", "Domain": "d", "Description": "", "QualifiedTable": "s.t", "Color": "", "__unnamed_col_01": "7"})";

TEST(LayoutContract, RulesOverGoodAndBadRecords) {
  struct Case {
    const char* name;
    std::string layout;
    std::string rows;
    bool consistent;
  };
  // Comma-joined, already-quoted headers spliced into arrays; appending ", X" extends the list.
  const std::string all = R"("Schema", "Table", "Domain", "Description", "QualifiedTable", "Color")";
  const std::string rows = std::string("[") + k_row + "]";
  const std::string owner_rows = std::string("[") + k_row_owner + "]";
  const std::string unnamed_rows = std::string("[") + k_row_unnamed + "]";
  // A valid v2 record: the synthetic key closes the visible order and is described once with an
  // empty display header, kind "unnamed-analytical" and position_hint 7.
  const std::string v2_good =
      R"({"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "__unnamed_col_01"],
          "custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v2",
          "preserved_columns": [{"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 7}]})";
  // Builds a v1 record from already-quoted item lists for the visible, custom and missing arrays.
  auto v1 = [](const std::string& visible, const std::string& custom, const std::string& missing) {
    return R"({"visible_column_order": [)" + visible + R"(], "custom_columns": [)" + custom +
           R"(], "missing_optional_system_columns": [)" + missing + R"(], "contract_version": "v1"})";
  };
  // Builds a v2 record with canonical visible order plus visible_tail, which must start with a
  // comma when not empty. Custom and missing lists are empty and the descriptor list is spliced
  // in.
  auto v2 = [](const std::string& preserved, const std::string& visible_tail) {
    return R"({"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color")" +
           visible_tail +
           R"(], "custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v2",
           "preserved_columns": [)" +
           preserved + "]}";
  };
  const std::string d1 =
      R"({"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 7})";
  // Canonical columns may appear in any order. Each one must be visible or listed missing, only
  // optional-system columns may be missing, and a missing column may not also be visible. Custom
  // columns must be visible, in the same relative order, and not canonical, synthetic, blank or
  // starting with "=" or "@". Row keys beyond the canonical headers must match the custom list,
  // which is not checked when there are no rows. v1 forbids synthetic keys anywhere. Only "v1" and
  // "v2" are recognised.
  const Case cases[] = {
      {"plain v1", v1(all, "", ""), rows, true},
      {"canonical order may differ",
       v1(R"("Color", "Table", "Schema", "Domain", "Description", "QualifiedTable")", "", ""), rows, true},
      {"no rows", v1(all, "", ""), "[]", true},
      {"custom column and missing optional",
       v1(R"("Schema", "Owner", "Table", "Domain", "QualifiedTable", "Color")", R"("Owner")",
          R"("Description")"),
       owner_rows, true},
      {"custom header on a sheet without rows",
       v1(R"("Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "Owner")", R"("Owner")",
          ""),
       "[]", true},
      {"unknown version",
       R"({"visible_column_order": [], "custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v3"})",
       rows, false},
      {"no version",
       R"({"visible_column_order": [], "custom_columns": [], "missing_optional_system_columns": []})", rows,
       false},
      {"not an object", "[1]", rows, false},
      {"array missing", R"({"visible_column_order": [], "custom_columns": [], "contract_version": "v1"})",
       rows, false},
      {"non-text entry", v1(all + ", 5", "", ""), rows, false},
      {"duplicate visible", v1(all + R"(, "Schema")", "", ""), rows, false},
      {"formula-like custom", v1(all + R"(, "=A1")", R"("=A1")", ""), "[]", false},
      {"blank custom", v1(all + R"(, " ")", R"(" ")", ""), "[]", false},
      {"@ custom", v1(all + R"(, "@x")", R"("@x")", ""), "[]", false},
      {"missing required column",
       v1(R"("Table", "Domain", "Description", "QualifiedTable", "Color")", "", R"("Schema")"), rows, false},
      {"missing unknown column", v1(all, "", R"("Owner")"), rows, false},
      {"missing yet visible", v1(all, "", R"("Color")"), rows, false},
      {"canonical column absent without being missing",
       v1(R"("Schema", "Table", "Domain", "QualifiedTable", "Color")", "", ""), rows, false},
      {"custom is canonical", v1(all, R"("Schema")", ""), rows, false},
      {"custom is synthetic", v1(all + R"(, "__unnamed_col_01")", R"("__unnamed_col_01")", ""), rows, false},
      {"custom order differs", v1(all + R"(, "A", "B")", R"("B", "A")", ""), R"([{"A": "1", "B": "2"}])",
       false},
      {"custom not visible", v1(all, R"("Owner")", ""), "[]", false},
      {"rows carry an unlisted custom key", v1(all, "", ""), owner_rows, false},
      {"rows lack a listed custom key", v1(all + R"(, "Owner", "Extra")", R"("Owner", "Extra")", ""), rows,
       false},
      {"v1 rows with synthetic keys", v1(all, "", ""), unnamed_rows, false},
      {"v1 visible with synthetic key", v1(all + R"(, "__unnamed_col_01")", "", ""), "[]", false},
      {"v2 good", v2_good, unnamed_rows, true},
      {"v2 legacy descriptor keys",
       v2(R"({"key": "__unnamed_col_01", "kind": "unnamed-analytical", "position": 3})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, true},
      {"v2 without preserved_columns",
       v1(all + R"(, "__unnamed_col_01")", "", "")
           .replace(v1(all + R"(, "__unnamed_col_01")", "", "").find("\"v1\""), 4, "\"v2\""),
       unnamed_rows, false},
      {"v2 wrong kind",
       v2(R"({"storage_key": "__unnamed_col_01", "display_header": "", "kind": "other", "position_hint": 7})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, false},
      {"v2 display header",
       v2(R"({"storage_key": "__unnamed_col_01", "display_header": "X", "kind": "unnamed-analytical", "position_hint": 7})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, false},
      {"v2 position zero",
       v2(R"({"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 0})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, false},
      {"v2 position text",
       v2(R"({"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": "7"})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, false},
      {"v2 bad key form",
       v2(R"({"storage_key": "__unnamed_col_1", "display_header": "", "kind": "unnamed-analytical", "position_hint": 7})",
          R"(, "__unnamed_col_01")"),
       unnamed_rows, false},
      {"v2 duplicate descriptor", v2(d1 + ", " + d1, R"(, "__unnamed_col_01")"), unnamed_rows, false},
      {"v2 rows lack the synthetic key", v2_good, rows, false},
      {"v2 key not visible", v2(d1, ""), unnamed_rows, false},
      {"v2 descriptors out of visible order",
       v2(R"({"storage_key": "__unnamed_col_02", "kind": "unnamed-analytical", "position_hint": 7}, )"
          R"({"storage_key": "__unnamed_col_01", "kind": "unnamed-analytical", "position_hint": 8})",
          R"(, "__unnamed_col_01", "__unnamed_col_02")"),
       R"([{"__unnamed_col_01": "a", "__unnamed_col_02": "b"}])", false},
      {"v2 positions descend",
       v2(R"({"storage_key": "__unnamed_col_01", "kind": "unnamed-analytical", "position_hint": 8}, )"
          R"({"storage_key": "__unnamed_col_02", "kind": "unnamed-analytical", "position_hint": 7})",
          R"(, "__unnamed_col_01", "__unnamed_col_02")"),
       R"([{"__unnamed_col_01": "a", "__unnamed_col_02": "b"}])", false},
      {"v2 two columns in order",
       v2(R"({"storage_key": "__unnamed_col_01", "kind": "unnamed-analytical", "position_hint": 2}, )"
          R"({"storage_key": "__unnamed_col_02", "kind": "unnamed-analytical", "position_hint": 9})",
          R"(, "__unnamed_col_01", "__unnamed_col_02")"),
       R"([{"__unnamed_col_01": "a", "__unnamed_col_02": "b"}])", true},
  };
  // Every case uses the unconfigured classes. The next test shows how configured classes change
  // the outcome.
  const auto classes = tables_classes();
  for (const auto& c : cases) {
    Json layout = parse_json(c.layout);
    auto rows_list = rows_of(c.rows);
    auto violation =
        korvel::storage::find_known_sheet_layout_violation(k_headers, classes, layout, rows_list);
    // The violation text is printed on failure, and "consistent" stands in when there is none.
    EXPECT_EQ(!violation.has_value(), c.consistent) << c.name << ": " << violation.value_or("consistent");
    // Parsing must succeed exactly when no violation is found, keeping the two entry points in
    // step.
    EXPECT_EQ(korvel::storage::parse_consistent_known_sheet_layout(k_headers, classes, layout, rows_list)
                  .has_value(),
              c.consistent)
        << c.name;
  }
}

// Configured classes change which columns may be listed missing.
TEST(LayoutContract, ConfiguredClassesDecideWhatMayBeMissing) {
  // "Color" configured required: its absence is no longer a valid layout.
  auto classes = korvel::storage::get_known_sheet_column_classes(
      parse_json(
          R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
                     "column_classes": {"Color": "required"}})")
          .as_object());
  Json layout = parse_json(
      R"({"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable"], "custom_columns": [],
          "missing_optional_system_columns": ["Color"], "contract_version": "v1"})");
  EXPECT_TRUE(korvel::storage::find_known_sheet_layout_violation(k_headers, classes, layout, {}).has_value());
  // With default classes Color is optional-system, so the same record passes. The empty row list
  // leaves no row checks.
  EXPECT_FALSE(korvel::storage::find_known_sheet_layout_violation(k_headers, tables_classes(), layout, {})
                   .has_value());
}

// The typed record serialises its fields in a fixed order, with empty arrays for unset lists, and
// parses back equal to itself.
TEST(LayoutContract, TypedRecordRoundTrip) {
  KnownSheetLayout layout;
  layout.visible_column_order = {"Schema",         "Table", "Domain",          "Description",
                                 "QualifiedTable", "Color", "__unnamed_col_01"};
  layout.contract_version = "v2";
  // Descriptor fields in order: storage_key, display_header, kind, position_hint, as the JSON
  // below shows.
  layout.preserved_columns = {{"__unnamed_col_01", "", "unnamed-analytical", 7}};
  JsonObject json = korvel::storage::known_sheet_layout_to_json(layout);
  EXPECT_EQ(
      dump_json(Json(json)),
      R"({"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color", "__unnamed_col_01"], )"
      R"("custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v2", "preserved_columns": )"
      R"([{"storage_key": "__unnamed_col_01", "display_header": "", "kind": "unnamed-analytical", "position_hint": 7}]})");
  // Parsing needs rows that carry the synthetic key, otherwise the v2 descriptor would be
  // rejected.
  auto parsed = korvel::storage::parse_consistent_known_sheet_layout(
      k_headers, tables_classes(), Json(json), rows_of(std::string("[") + k_row_unnamed + "]"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, layout);

  // Setting only the visible order yields contract_version "v1" with no preserved_columns key in
  // the JSON.
  KnownSheetLayout v1;
  v1.visible_column_order = k_headers;
  EXPECT_EQ(
      dump_json(Json(korvel::storage::known_sheet_layout_to_json(v1))),
      R"({"visible_column_order": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"], )"
      R"("custom_columns": [], "missing_optional_system_columns": [], "contract_version": "v1"})");
}

}  // namespace
