/*
 * Tests the known-sheet catalog helpers. They cover turning sheet names into file names, building
 * data, config, log and state paths, canonical headers and default column classes, validating
 * configured column classes, recognising synthetic "__unnamed_col_NN" keys, projecting rows and
 * dropping layout metadata. Each test runs a table of cases through one helper and streams the
 * input into the failure message, so a failing case can be identified. JSON inputs are built with
 * the local obj helper. The catalog test also checks that KNOWN_SHEET_IDS and KNOWN_SHEET_CATALOG
 * agree index by index.
 */
#include "korvel/storage/known_sheets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvel/storage/layout.hpp"

namespace {

using korvel::storage::ColumnClasses;
using korvel::util::dump_json;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;

// Parses JSON text and takes the value as an object. Every caller passes an object literal.
JsonObject obj(const std::string& json) { return parse_json(json).as_object(); }

TEST(SheetNames, NormalisedForFiles) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {" my / sheet ", "my_sheet"},
      {"ref.a\\b", "ref.a_b"},
      {"ref.order status", "ref.order_status"},
      {"__a__b__", "a_b"},
      {"a _/\\ b", "a_b"},
      {"Лист 1", "Лист_1"},
      {"x.y-z", "x.y-z"},
      {"  ", ""},
      {"", ""},
  };
  // The original name is streamed on failure, so a mismatch shows which case broke.
  for (const auto& c : cases)
    EXPECT_EQ(korvel::storage::normalize_sheet_name_for_file(c.name), c.expected) << c.name;
}

// The sheet id is used verbatim, dots included, as the file stem under <root>/.korvel/data.
TEST(Layout, Paths) {
  namespace fs = std::filesystem;
  const fs::path root = "/p";
  EXPECT_EQ(korvel::storage::get_sheet_data_path(root, "tech.ref"),
            fs::path("/p/.korvel/data/tech.ref.jsonl"));
  // get_sheet_jsonl_path must keep giving exactly the data path, so both names reach the same
  // file.
  EXPECT_EQ(korvel::storage::get_sheet_jsonl_path(root, "tech.ref"),
            korvel::storage::get_sheet_data_path(root, "tech.ref"));
  EXPECT_EQ(korvel::storage::get_format_config_dir(root), fs::path("/p/.korvel/data/config"));
  // A relative output directory is joined under the root. An absolute one replaces it, following
  // std::filesystem path joining.
  EXPECT_EQ(korvel::storage::get_logs_dir(root, ".korvel/output"), fs::path("/p/.korvel/output/logs"));
  EXPECT_EQ(korvel::storage::get_logs_dir(root, "/abs/out"), fs::path("/abs/out/logs"));
  EXPECT_EQ(korvel::storage::get_state_path(root), fs::path("/p/.korvel/state.json"));
  EXPECT_EQ(korvel::storage::get_template_config_dir(root), fs::path("/p/.korvel/template-config"));
  EXPECT_EQ(korvel::storage::get_sqlalchemy_template_dir(root), fs::path("/p/.korvel/sqlalchemy-templates"));
}

// Canonical headers exist for catalog sheets such as "tables" and "ref.tref_code", in their fixed
// order. An arbitrary "ref." sheet has none.
TEST(Catalog, CanonicalHeadersAndDefaultClasses) {
  EXPECT_EQ(
      korvel::storage::get_known_sheet_canonical_headers("tables"),
      (std::vector<std::string>{"Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"}));
  EXPECT_EQ(korvel::storage::get_known_sheet_canonical_headers("ref.tref_code"),
            (std::vector<std::string>{"code_cd", "code_type_cd", "code_nm"}));
  EXPECT_FALSE(korvel::storage::get_known_sheet_canonical_headers("ref.users").has_value());

  auto columns = korvel::storage::get_known_sheet_default_column_classes("columns");
  ASSERT_TRUE(columns.has_value());
  std::vector<std::string> required;
  // Collects headers classed "required" in iteration order, so the expectation checks both which
  // columns are required and their order.
  for (const auto& [h, c] : *columns) {
    if (c == "required") required.push_back(h);
  }
  EXPECT_EQ(required, (std::vector<std::string>{"QualifiedTable", "Column", "Type", "QualifiedColumn"}));
  // A sheet can have canonical headers and still no default classes, as "ref.tref_code" shows.
  EXPECT_FALSE(korvel::storage::get_known_sheet_default_column_classes("tech.schemaLegend").has_value());
  EXPECT_FALSE(korvel::storage::get_known_sheet_default_column_classes("ref.tref_code").has_value());

  // Every id in KNOWN_SHEET_IDS_WITH_COLUMN_CLASSES must yield defaults, so adding an id without
  // classes fails here.
  for (auto id : korvel::storage::KNOWN_SHEET_IDS_WITH_COLUMN_CLASSES) {
    EXPECT_TRUE(korvel::storage::get_known_sheet_default_column_classes(id).has_value()) << id;
  }
  // The id list and the catalog are parallel arrays. Equal size and matching ids per index keep
  // lookups by position consistent.
  ASSERT_EQ(korvel::storage::KNOWN_SHEET_IDS.size(), korvel::storage::KNOWN_SHEET_CATALOG.size());
  for (std::size_t i = 0; i < korvel::storage::KNOWN_SHEET_IDS.size(); ++i) {
    const auto& spec = korvel::storage::KNOWN_SHEET_CATALOG[i];
    EXPECT_EQ(korvel::storage::KNOWN_SHEET_IDS[i], spec.sheet_id);
    // A spec either has no default classes or has one class per field; a partial list would leave
    // fields unclassed.
    EXPECT_TRUE(spec.default_classes.empty() || spec.default_classes.size() == spec.fields.size())
        << spec.sheet_id;
  }
}

// Flattens classes to "header=class " pairs, each followed by a space, so one expected string pins
// both order and classes.
std::string classes_text(const ColumnClasses& classes) {
  std::string out;
  for (const auto& [h, c] : classes) out += h + "=" + c + " ";
  return out;
}

// has_valid_known_sheet_column_classes judges the entry's column_classes.
// get_known_sheet_column_classes returns the classes actually used, and these fall back to the
// defaults when the configuration is rejected.
TEST(ColumnClasses, ConfiguredEntries) {
  struct Case {
    const char* entry;
    bool valid;
    const char* effective;
  };
  // Default classes for "tables": four required columns, with Description and Color as
  // optional-system.
  const char* tables_default =
      "Schema=required Table=required Domain=required Description=optional-system QualifiedTable=required "
      "Color=optional-system ";
  // In these cases a default-required column cannot be lowered (Schema), but Color can be raised
  // to required, with spaces around key and value trimmed. Unknown headers, unknown class names,
  // empty keys and a non-object column_classes are rejected. Blank or non-text headers make the
  // entry invalid and are left out of the result. Sheets without defaults, such as
  // tech.schemaLegend or ref.users, make each header required unless configured otherwise. A null
  // column_classes counts as absent.
  const Case cases[] = {
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"]})",
       true, tables_default},
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
           "column_classes": {"Schema": "optional-system"}})",
       false, tables_default},
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
           "column_classes": {" Color ": " required "}})",
       true,
       "Schema=required Table=required Domain=required Description=optional-system QualifiedTable=required "
       "Color=required "},
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
           "column_classes": {"Nope": "required"}})",
       false, tables_default},
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
           "column_classes": {"Color": "maybe"}})",
       false, tables_default},
      {R"({"id": "tables", "headers": ["Schema", "Table", "Domain", "Description", "QualifiedTable", "Color"],
           "column_classes": {"": "required"}})",
       false, tables_default},
      {R"({"id": "tables", "headers": ["Schema"], "column_classes": ["Schema"]})", false, "Schema=required "},
      {R"({"id": "tables", "headers": ["Schema", "", 5, "Owner"], "column_classes": {"Owner": "optional-system"}})",
       false, "Schema=required Owner=optional-system "},
      {R"({"id": "tech.schemaLegend", "headers": ["Color"], "column_classes": {"Color": "optional-system"}})",
       true, "Color=optional-system "},
      {R"({"id": "tech.schemaLegend", "headers": ["Color"]})", true, "Color=required "},
      {R"({"id": "ref.users", "headers": ["id", "name"], "column_classes": {"name": "optional-system"}})",
       true, "id=required name=optional-system "},
      {R"({"id": "tables", "headers": ["Color"], "column_classes": null})", true, "Color=optional-system "},
  };
  for (const auto& c : cases) {
    JsonObject entry = obj(c.entry);
    // Validity and effective classes are checked separately, because an invalid entry still yields
    // usable classes.
    EXPECT_EQ(korvel::storage::has_valid_known_sheet_column_classes(entry), c.valid) << c.entry;
    EXPECT_EQ(classes_text(korvel::storage::get_known_sheet_column_classes(entry)), c.effective) << c.entry;
  }
}

// Only "__unnamed_col_" followed by exactly two ASCII digits counts. Matching is case-sensitive,
// "00" is accepted, and one or three digits are not.
TEST(SyntheticKeys, ExactlyTwoDigits) {
  struct Case {
    const char* key;
    bool synthetic;
  };
  const Case cases[] = {{"__unnamed_col_01", true},   {"__unnamed_col_99", true},
                        {"__unnamed_col_00", true},   {"__unnamed_col_1", false},
                        {"__unnamed_col_001", false}, {"__unnamed_col_ab", false},
                        {"__unnamed_col_0x", false},  {"_unnamed_col_01", false},
                        {"__UNNAMED_COL_01", false},  {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(korvel::storage::is_preserved_known_sheet_column_key(c.key), c.synthetic) << c.key;
  // The index is zero-padded to two digits: 7 gives "07".
  EXPECT_EQ(korvel::storage::make_preserved_known_sheet_column_key(7), "__unnamed_col_07");
  EXPECT_EQ(korvel::storage::make_preserved_known_sheet_column_key(42), "__unnamed_col_42");
}

// Stripping removes only synthetic keys and keeps the order of the rest. Projection for a known
// sheet keeps only the canonical headers present, in canonical order, so Table-before-Schema input
// comes out Schema then Table. Absent canonical headers are not added.
TEST(RowProjection, KnownSheetsKeepCanonicalHeadersInOrder) {
  JsonObject row =
      obj(R"({"Owner": "me", "Table": "t", "__unnamed_col_01": "x", "Schema": "s", "Extra": 1})");
  EXPECT_EQ(dump_json(Json(korvel::storage::strip_preserved_known_sheet_columns(row))),
            R"({"Owner": "me", "Table": "t", "Schema": "s", "Extra": 1})");
  EXPECT_EQ(dump_json(Json(korvel::storage::project_known_sheet_row("tables", row))),
            R"({"Schema": "s", "Table": "t"})");
  // A sheet outside the catalog is returned unchanged, extra and synthetic keys included.
  EXPECT_EQ(korvel::storage::project_known_sheet_row("ref.users", row), row);
}

// For a known sheet the "layout" member is removed, and the result is nullopt when nothing remains
// or no metadata was given. For other sheets the metadata is kept as is, but an empty object still
// yields nullopt.
TEST(LayoutMeta, DroppedForKnownSheets) {
  struct Case {
    const char* sheet;
    const char* meta;      // nullptr: absent
    const char* expected;  // nullptr: none
  };
  const Case cases[] = {
      {"tables", R"({"sheet_index": 1, "layout": {}})", R"({"sheet_index": 1})"},
      {"tables", R"({"layout": {}})", nullptr},
      {"tables", "{}", nullptr},
      {"tables", nullptr, nullptr},
      {"ref.users", R"({"layout": {}, "x": 1})", R"({"layout": {}, "x": 1})"},
      {"ref.users", "{}", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<JsonObject> meta;
    // A null meta pointer in the table means no metadata, passed as an empty optional.
    if (c.meta) meta = obj(c.meta);
    auto out = korvel::storage::drop_known_sheet_layout_meta(c.sheet, meta);
    if (c.expected == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.sheet << " " << (c.meta ? c.meta : "none");
    } else {
      ASSERT_TRUE(out.has_value()) << c.sheet;
      EXPECT_EQ(dump_json(Json(*out)), c.expected);
    }
  }
}

}  // namespace
