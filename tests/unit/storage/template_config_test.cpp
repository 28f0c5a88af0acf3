/*
 * Unit tests for the storage template-config code: the column-letter conversion, the exact default
 * JSON documents it builds, and what its create functions write to disk. Tests that touch disk
 * make their own temporary directory, run every creator through create_all, and compare a map of
 * file name to file text. The rerun tests show that files already present keep their content,
 * including user edits. The conditional-formatting tests show that an existing rule list stays
 * first, that missing defaults are appended, that a second merge changes nothing, and that a file
 * that fails to parse is left as it was.
 */
#include "korvel/storage/template_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace fs = std::filesystem;
namespace ks = korvel::storage;
using korvel::util::dump_json;
using korvel::util::Json;
using korvel::util::JsonArray;
using korvel::util::JsonObject;
using korvel::util::parse_json;
using korvel::util::read_file;
using korvel::util::write_file;

namespace {

// Gives each test its own scratch directory and removes it when the test ends, so disk-based tests
// never see each other's files.
class TempDir {
 public:
  TempDir() {
    // The process id plus a process-wide counter makes each name unique: two TempDirs in one run
    // differ by counter, and parallel test processes differ by pid.
    static std::atomic<int> counter{0};
    m_path = fs::temp_directory_path() /
             ("korvel-tc-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Clears anything left at the same path by an earlier run that reused this pid, so each test
    // starts from an empty directory.
    fs::remove_all(m_path);
    fs::create_directories(m_path);
  }
  // Uses the error_code overload of remove_all, so a failed cleanup cannot throw out of a
  // destructor during stack unwinding.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Seven creators produce the ten files counted below, so at least one of them writes more than one
// file.
void create_all(const fs::path& dir) {
  ks::create_sheet_meta(dir);
  ks::create_validation_rules(dir);
  ks::create_reference_formats(dir);
  ks::create_styles(dir);
  ks::create_template_data(dir);
  ks::create_cell_formulas(dir);
  ks::create_conditional_formatting(dir);
}

// Reads only the top level of the directory. The map is keyed by file name and sorted, so two
// snapshots compare the same way whatever order the directory lists its entries in.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// Shorthand for reading one member of an object value; the value must be an object.
const Json& member(const Json& value, std::string_view key) { return value.as_object().at(key); }

// Returns the first item whose string member key equals value, or nullptr if none does. Callers
// dereference the result directly, so they rely on that id being present.
const Json* find_by(const JsonArray& items, std::string_view key, std::string_view value) {
  for (const Json& item : items) {
    if (const Json* v = item.get(key); v != nullptr && v->string_or() == value) return &item;
  }
  return nullptr;
}

}  // namespace

// Letters are bijective base 26 with no zero digit: 27 = 1·26 + 1 gives AA, 702 = 26·26 + 26 gives
// ZZ, 703 = 1·676 + 1·26 + 1 gives AAA, and 16384 gives XFD.
TEST(TemplateConfig, ColumnLetters) {
  const std::pair<int, const char*> cases[] = {{1, "A"},    {2, "B"},     {26, "Z"},
                                               {27, "AA"},  {52, "AZ"},   {53, "BA"},
                                               {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}};
  for (const auto& [number, letter] : cases) EXPECT_EQ(ks::column_letter(number), letter) << number;
  // Column numbers start at 1, so 0 has no letter and is rejected.
  EXPECT_THROW(ks::column_letter(0), std::invalid_argument);
}

// Checks that each file exists, is non-empty, ends in exactly one newline and parses as JSON, then
// spot-checks exact text and pretty-printing.
TEST(TemplateConfig, CreatesTheTenFilesInTheirTextForm) {
  TempDir dir;
  create_all(dir.path());
  const auto files = snapshot(dir.path());
  ASSERT_EQ(files.size(), 10U);
  for (std::string_view name :
       {ks::SHEET_META_FILE, ks::VALIDATION_RULES_FILE, ks::REFERENCE_FORMATS_FILE, ks::STYLES_FILE,
        ks::CELL_FORMULAS_FILE, ks::CONDITIONAL_FORMATTING_FILE, ks::TECH_REF_FILE,
        ks::TECH_SCHEMA_LEGEND_FILE, ks::DOMAINS_DEFAULT_FILE, ks::TECH_ENUMS_DEFAULT_FILE}) {
    SCOPED_TRACE(name);
    // at() throws if a file is missing, which fails this test case with that name in the scoped
    // trace.
    const std::string& text = files.at(std::string(name));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Requires that the character before the final newline is not a newline, so there is exactly
    // one trailing newline and no blank line.
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_NO_THROW(parse_json(text));
  }
  // The domains default holds one row of three empty strings, pretty-printed with two-space
  // indentation.
  EXPECT_EQ(files.at("domains_default.json"),
            "[\n  {\n    \"Domain\": \"\",\n    \"Description\": \"\",\n    \"Color\": \"\"\n  }\n]\n");
  EXPECT_EQ(files.at("tech_enums_default.json"), "[]\n");
  // Non-ASCII text is written as itself.
  EXPECT_NE(files.at("reference_formats.json").find("\"description\": \"Google Таблицы\","),
            std::string::npos);
  // The pretty-printer puts each array element on its own indented line, and an empty array stays
  // on one line as [].
  EXPECT_NE(files.at("tech_ref.json").find("\"BoolList\": [\n    \"✓\"\n  ],"), std::string::npos);
  EXPECT_NE(files.at("tech_ref.json").find("\"TableSchema\": [],"), std::string::npos);
  // rfind with position 0 acts as a starts-with test, so styles.json must begin with
  // defaultColWidth as its first member.
  EXPECT_EQ(files.at("styles.json").rfind("{\n  \"defaultColWidth\": 12.63,\n", 0), 0U);
}

// dump_json's compact form, with ", " and ": " separators, is compared as text, so these
// expectations also fix the order in which each sheet's members are written.
TEST(TemplateConfig, SheetMetaDefaults) {
  const Json meta = ks::default_sheet_meta();
  const JsonArray& sheets = member(meta, "sheets").as_array();
  std::vector<std::string> ids;
  for (const Json& sheet : sheets) ids.push_back(member(sheet, "id").as_string());
  // Sheet ids must appear in exactly this order, not just be present.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"tables", "columns", "domains", "ref.tref_code", "tech.ref",
                                      "tech.enums", "tech.indexes", "tech.checks", "tech.schemaLegend"}));
  EXPECT_EQ(dump_json(sheets[0]),
            "{\"id\": \"tables\", \"name\": \"tables\", \"headers\": [\"Schema\", \"Table\", "
            "\"Domain\", \"Description\", \"QualifiedTable\", \"Color\"], \"header_row\": 1, "
            "\"column_classes\": {\"Schema\": \"required\", \"Table\": \"required\", \"Domain\": "
            "\"required\", \"Description\": \"optional-system\", \"QualifiedTable\": \"required\", "
            "\"Color\": \"optional-system\"}, \"freeze_panes\": \"C2\", \"hidden_columns\": "
            "[\"Color\"]}");
  const Json& indexes = *find_by(sheets, "id", "tech.indexes");
  EXPECT_EQ(member(indexes, "freeze_panes").as_string(), "B2");
  EXPECT_EQ(dump_json(member(indexes, "headers")), "[\"IndexName\", \"Columns\", \"Unique\", \"Where\"]");
  EXPECT_EQ(dump_json(*find_by(sheets, "id", "tech.schemaLegend")),
            "{\"id\": \"tech.schemaLegend\", \"name\": \"tech.schemaLegend\", \"headers\": "
            "[\"Color\"], \"header_row\": 1, \"hidden\": true}");
  EXPECT_EQ(dump_json(*find_by(sheets, "id", "ref.tref_code")),
            "{\"id\": \"ref.tref_code\", \"name\": \"ref.tref_code\", \"headers\": [\"code_cd\", "
            "\"code_type_cd\", \"code_nm\"], \"header_row\": 1, \"freeze_panes\": \"A2\"}");
  const Json& columns = *find_by(sheets, "id", "columns");
  EXPECT_EQ(member(columns, "headers").as_array().size(), 13U);
  EXPECT_EQ(member(member(columns, "column_classes"), "Not NULL").as_string(), "optional-system");
  EXPECT_EQ(member(member(columns, "column_classes"), "QualifiedColumn").as_string(), "required");
}

// Checks list-validation rules, the cell-formula templates and the conditional-formatting rules by
// count, by position and by exact text.
TEST(TemplateConfig, ListRulesFormulasAndFormattingDefaults) {
  const Json rules_doc = ks::default_validation_rules();
  const JsonArray& rules = member(rules_doc, "rules").as_array();
  ASSERT_EQ(rules.size(), 13U);
  // Rule 4 limits the columns sheet's Not NULL cells to rows 2–300 and draws its choices from rows
  // 2–3 of the BoolList column in tech.ref.
  EXPECT_EQ(dump_json(rules[4]),
            "{\"sheet_id\": \"columns\", \"column_header\": \"Not NULL\", \"from_row\": 2, "
            "\"to_row\": 300, \"source\": {\"sheet_id\": \"tech.ref\", \"column_header\": "
            "\"BoolList\", \"from_row\": 2, \"to_row\": 3}}");
  // No validation rule on tech.indexes may take its list from the tables sheet.
  for (const Json& rule : rules) {
    if (member(rule, "sheet_id").as_string() == "tech.indexes") {
      EXPECT_NE(member(member(rule, "source"), "sheet_id").as_string(), "tables");
    }
  }

  const Json formulas_doc = ks::default_cell_formulas();
  const JsonArray& formulas = member(formulas_doc, "formulas").as_array();
  ASSERT_EQ(formulas.size(), 6U);
  // Templates keep their placeholders, such as {row} and {col_a}, unfilled; they are compared as
  // raw strings.
  const char* qualified =
      R"(=IF(AND(${col_b}{row}<>"",${col_a}{row}<>""),${col_a}{row}&"."&${col_b}{row},""))";
  const char* lookup =
      R"(=IFERROR(VLOOKUP(${lookup_col}{row}, {lookup_sheet}!${lookup_range_col_start}:${lookup_range_col_end}, {result_col_index}, 0), ""))";
  const char* type_hint =
      R"(=IF({lookup_col}{row}="", "", IFERROR(VLOOKUP({lookup_col}{row}, {lookup_sheet}!${lookup_range_col_start}$2:${lookup_range_col_end}$5000, {result_col_index}, 0), "")))";
  struct Expect {
    const char* sheet;
    const char* column;
    int to_row;
    const char* description;
  };
  const Expect expected[] = {
      {"tables", "QualifiedTable", 100, R"(QualifiedTable = Schema & "." & Table (with empty check))"},
      {"tables", "Color", 100, "Color = VLOOKUP from domains sheet"},
      {"columns", "TypeHint", 600, "TypeHint = VLOOKUP(Type -> TypeHint) via tech.ref"},
      {"columns", "QualifiedColumn", 600,
       R"(QualifiedColumn = QualifiedTable & "." & Column (with empty check))"},
      {"columns", "Color", 600, "Color = VLOOKUP from tables sheet by QualifiedTable"},
      {"tech.enums", "QualifiedEnum", 50, R"(QualifiedEnum = Schema & "." & EnumType (with empty check))"},
  };
  // All six formulas start at row 2. Their end rows follow the sheet: 100 for tables, 600 for
  // columns, 50 for tech.enums.
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(member(formulas[i], "sheet_id").as_string(), expected[i].sheet);
    EXPECT_EQ(member(formulas[i], "column_header").as_string(), expected[i].column);
    EXPECT_EQ(member(formulas[i], "from_row").as_int(), 2);
    EXPECT_EQ(member(formulas[i], "to_row").as_int(), expected[i].to_row);
    EXPECT_EQ(member(formulas[i], "description").as_string(), expected[i].description);
  }
  for (std::size_t i : {0U, 3U, 5U})
    EXPECT_EQ(member(formulas[i], "formula_template").as_string(), qualified);
  for (std::size_t i : {1U, 4U}) EXPECT_EQ(member(formulas[i], "formula_template").as_string(), lookup);
  // The TypeHint formula has no generic template, only two platform-specific ones, and both are
  // the same string.
  EXPECT_FALSE(formulas[2].as_object().contains("formula_template"));
  EXPECT_EQ(member(formulas[2], "formula_template_google").as_string(), type_hint);
  EXPECT_EQ(member(formulas[2], "formula_template_yandex").as_string(), type_hint);
  EXPECT_EQ(dump_json(member(formulas[3], "column_ref_headers")),
            "{\"col_a\": \"QualifiedTable\", \"col_b\": \"Column\"}");
  EXPECT_EQ(member(formulas[4], "lookup_range_header_start").as_string(), "QualifiedTable");

  const Json cf_doc = ks::default_conditional_formatting();
  const JsonArray& cf = member(cf_doc, "rules").as_array();
  // cf[0], cf[14] and cf[41] fix where each block of rules begins and ends: domains over A2:C50,
  // tables over A2:F100 keyed on column F, and columns over A2:M300 keyed on column M.
  ASSERT_EQ(cf.size(), 42U);
  EXPECT_EQ(dump_json(cf[0]),
            "{\"sheet_id\": \"domains\", \"range\": \"A2:C50\", \"type\": \"formula\", "
            "\"formula\": \"$C2=\\\"S01\\\"\", \"fill_color\": \"FFFFB6C1\", \"description\": "
            "\"Format rows where Color column equals S01\"}");
  EXPECT_EQ(member(cf[14], "range").as_string(), "A2:F100");
  EXPECT_EQ(member(cf[14], "formula").as_string(), "$F2=\"S01\"");
  EXPECT_EQ(member(cf[41], "range").as_string(), "A2:M300");
  EXPECT_EQ(member(cf[41], "formula").as_string(), "$M2=\"S14\"");
  EXPECT_EQ(member(cf[41], "fill_color").as_string(), "FFDDA0DD");
}

// Column widths are given per sheet as column letters; one case for each of the nine sheets.
TEST(TemplateConfig, StylesPlaceWidthsByHeader) {
  const Json styles = ks::default_styles();
  const Json& widths = member(styles, "column_widths");
  const std::pair<const char*, const char*> cases[] = {
      {"tables", R"({"B": 38, "C": 28, "D": 100, "E": 45})"},
      {"columns", R"({"A": 45, "B": 36, "C": 40, "D": 25, "H": 40, "K": 70, "L": 60})"},
      {"domains", R"({"A": 47, "B": 50})"},
      {"ref.tref_code", R"({"A": 36, "B": 35, "C": 35})"},
      {"tech.ref", R"({"A": 45, "C": 35, "D": 40})"},
      {"tech.enums", R"({"A": 26, "B": 40, "C": 35, "D": 40, "E": 70})"},
      {"tech.indexes", R"({"A": 40, "B": 50, "C": 14, "D": 60})"},
      {"tech.checks", R"({"A": 35, "B": 70, "C": 70})"},
      {"tech.schemaLegend", R"({"A": 40})"},
  };
  // Exactly one width map per sheet, none extra.
  EXPECT_EQ(widths.as_object().size(), 9U);
  for (const auto& [sheet, expected] : cases) EXPECT_EQ(dump_json(member(widths, sheet)), expected) << sheet;
  // The data_wrap style refers to font 3, which is the one font with wrapText set.
  EXPECT_EQ(
      dump_json(member(styles, "fonts").as_array()[3]),
      R"({"id": 3, "name": "Calibri", "sz": 11, "bold": false, "color": "FF000000", "wrapText": true})");
  EXPECT_EQ(dump_json(member(styles, "fills").as_array()[0]), R"({"id": 0, "patternType": "none"})");
  EXPECT_EQ(
      dump_json(member(styles, "cell_styles")),
      R"({"header_row": {"font_id": 1, "fill_id": 2}, "data": {"font_id": 2, "fill_id": 0}, "data_wrap": {"font_id": 3, "fill_id": 0}})");
  // The legend sheet colours A2 through A15, 14 cells, one for each S01–S14 value in the schema
  // legend.
  const Json& legend = member(member(styles, "individual_cell_colors"), "tech.schemaLegend");
  EXPECT_EQ(legend.as_object().size(), 14U);
  EXPECT_EQ(member(legend, "A2").as_string(), "FFFFB6C1");
  EXPECT_EQ(member(legend, "A15").as_string(), "FFDDA0DD");
}

// Type and TypeHint are parallel arrays of 20, so the hint at index i goes with the type at index
// i; a type may have an empty hint, as index 3 does.
TEST(TemplateConfig, TemplateData) {
  const Json ref = ks::default_tech_ref();
  EXPECT_EQ(member(ref, "Type").as_array().size(), 20U);
  EXPECT_EQ(member(ref, "TypeHint").as_array().size(), 20U);
  EXPECT_EQ(member(ref, "Type").as_array()[6].as_string(), "VARCHAR(255)");
  EXPECT_EQ(member(ref, "TypeHint").as_array()[6].as_string(), "_desc, _txt");
  EXPECT_EQ(member(ref, "TypeHint").as_array()[3].as_string(), "");
  EXPECT_EQ(member(ref, "Type").as_array()[18].as_string(), "uuid");
  EXPECT_EQ(
      dump_json(ks::default_tech_schema_legend()),
      R"({"Color": ["S01", "S02", "S03", "S04", "S05", "S06", "S07", "S08", "S09", "S10", "S11", "S12", "S13", "S14"]})");
}

// A second run must not touch existing files: a user's JSON in styles.json and even non-JSON text
// in sheet_meta.json survive, and every other file stays identical to the first run.
TEST(TemplateConfig, RerunKeepsEveryFileAndUserEdits) {
  TempDir dir;
  create_all(dir.path());
  const auto first = snapshot(dir.path());
  write_file(dir.path() / "styles.json", "{\"mine\": true}\n");
  write_file(dir.path() / "sheet_meta.json", "not json at all");
  create_all(dir.path());
  auto second = snapshot(dir.path());
  EXPECT_EQ(second.at("styles.json"), "{\"mine\": true}\n");
  EXPECT_EQ(second.at("sheet_meta.json"), "not json at all");
  second.erase("styles.json");
  second.erase("sheet_meta.json");
  for (const auto& [name, text] : second) EXPECT_EQ(text, first.at(name)) << name;
}

// Sets up an existing file with 12 rule entries: one custom rule, ten defaults and a bare number.
// It then checks that the merge keeps all 12 in place and appends only the defaults that are
// missing.
TEST(TemplateConfig, ConditionalFormattingMergeKeepsUserRulesFirst) {
  TempDir dir;
  const Json defaults_doc = ks::default_conditional_formatting();
  const JsonArray defaults = member(defaults_doc, "rules").as_array();
  const Json custom = JsonObject{{"sheet_id", "tables"},
                                 {"range", "A2:A9"},
                                 {"type", "formula"},
                                 {"formula", "$A2=\"x\""},
                                 {"note", "mine"}};
  JsonArray existing{custom};
  // Ten of the defaults, in reverse order and with their description changed: identity ignores it.
  for (int i = 19; i >= 10; --i) {
    // Defaults 19 down to 10 are stored in reverse order with their description changed. Because
    // matching ignores description, all ten still count as present and are not appended again.
    Json rule = defaults[static_cast<std::size_t>(i)];
    rule.as_object().set("description", "edited");
    existing.push_back(rule);
  }
  // A non-object entry is kept where it stands rather than dropped.
  existing.emplace_back(5);
  JsonObject document;
  document.set("version", 2);
  document.set("rules", existing);
  write_file(dir.path() / "conditional_formatting.json", dump_json(Json(std::move(document))));
  ks::create_conditional_formatting(dir.path());

  const Json merged = parse_json(read_file(dir.path() / "conditional_formatting.json"));
  ASSERT_EQ(merged.as_object().size(), 1U);  // other root members are dropped
  const JsonArray& rules = member(merged, "rules").as_array();
  // 12 kept entries, plus 42 − 10 = 32 defaults that had no match.
  ASSERT_EQ(rules.size(), 12U + 32U);
  for (std::size_t i = 0; i < existing.size(); ++i) EXPECT_EQ(rules[i], existing[i]) << i;
  std::vector<Json> appended(rules.begin() + 12, rules.end());
  std::vector<Json> missing;
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    // The missing defaults are indices 0–9 and 20–41, appended in default order after the user's
    // entries.
    if (i < 10 || i > 19) missing.push_back(defaults[i]);
  }
  EXPECT_EQ(appended, missing);

  // A second merge changes nothing.
  const std::string once = read_file(dir.path() / "conditional_formatting.json");
  // Running the merge again on its own output must produce byte-identical text.
  ks::create_conditional_formatting(dir.path());
  EXPECT_EQ(read_file(dir.path() / "conditional_formatting.json"), once);
}

TEST(TemplateConfig, ConditionalFormattingMergeOfOddFiles) {
  // Each malformed but parseable shape is treated as having no rules, so the merge writes all 42
  // defaults.
  const std::pair<const char*, std::size_t> cases[] = {
      {"{\"rules\": {\"a\": 1}}", 42},  // not a list: treated as no rules
      {"[1, 2]", 42},                   // root not an object
      {"{}", 42},
  };
  for (const auto& [content, count] : cases) {
    SCOPED_TRACE(content);
    TempDir dir;
    write_file(dir.path() / "conditional_formatting.json", content);
    ks::create_conditional_formatting(dir.path());
    const Json merged = parse_json(read_file(dir.path() / "conditional_formatting.json"));
    EXPECT_EQ(member(merged, "rules").as_array().size(), count);
  }
  TempDir dir;
  // Truncated JSON makes the merge throw JsonParseError, and the file keeps its original bytes
  // rather than being replaced with defaults.
  write_file(dir.path() / "conditional_formatting.json", "{\"rules\": [");
  EXPECT_THROW(ks::create_conditional_formatting(dir.path()), korvel::util::JsonParseError);
  EXPECT_EQ(read_file(dir.path() / "conditional_formatting.json"), "{\"rules\": [");
}
