// The template generator over the default template configuration (written by the real
// creators into a temporary directory) and small edited copies of it.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "korvel/sheets/template_generator.hpp"
#include "korvel/storage/template_config.hpp"
#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace fs = std::filesystem;
using korvel::util::Json;
using korvel::util::JsonObject;
using namespace korvel::xlsx;
namespace sheets = korvel::sheets;
using namespace korvel::sheets;
namespace storage = korvel::storage;

namespace {

// Creates a unique directory under /tmp with mkdtemp and writes every default template
// configuration file into it through the storage creators; the destructor removes the whole tree.
// Tests edit one file with read and write before building from the directory.
class ConfigDir {
 public:
  ConfigDir() {
    // mkdtemp replaces the trailing six X characters in place, so the buffer must be writable and
    // end in exactly six X.
    char tmpl[] = "/tmp/korvel-template-XXXXXX";
    m_path = mkdtemp(tmpl);
    storage::create_sheet_meta(m_path);
    storage::create_validation_rules(m_path);
    storage::create_reference_formats(m_path);
    storage::create_styles(m_path);
    storage::create_template_data(m_path);
    storage::create_cell_formulas(m_path);
    storage::create_conditional_formatting(m_path);
  }
  ~ConfigDir() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

  // Reads one configuration file back as parsed JSON so a test can edit it.
  Json read(std::string_view name) const {
    return korvel::util::parse_json(korvel::util::read_file(m_path / name));
  }
  void write(std::string_view name, const Json& doc) const {
    // Serializes the edited document with template_config_text and overwrites the file, so the
    // next build sees the change.
    korvel::util::write_file(m_path / name, storage::template_config_text(doc));
  }

 private:
  fs::path m_path;
};

// Returns the cell's formula with "=" put back in front, or "" when the cell is absent or holds no
// formula. The parsed reference gives row then column, the order find takes.
std::string formula_at(const Workbook& wb, std::string_view sheet, std::string_view ref) {
  auto rc = parse_cell_ref(ref);
  const Cell* c = wb.sheet(sheet)->find(rc->first, rc->second);
  return c && c->formula ? "=" + *c->formula : "";
}

std::string validation_for(const Worksheet& ws, std::string_view sqref) {
  for (const DataValidation& dv : ws.data_validations) {
    if (dv.sqref == sqref) return dv.formula1;
  }
  return "<none>";
}

}  // namespace

// Named colours accept either spelling of grey in any case. "#rrggbb" gains an opaque FF alpha,
// eight hex digits keep their own alpha, and anything unrecognised, including "abc" and "",
// becomes opaque black.
TEST(TemplateUtilities, NormalizeColorAndQuoting) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c :
       {Case{"lightgray", "FFD3D3D3"}, Case{"LightGrey", "FFD3D3D3"}, Case{"GRAY", "FF808080"},
        Case{"white", "FFFFFFFF"}, Case{"black", "FF000000"}, Case{"#c00000", "FFC00000"},
        Case{"80ff0000", "80FF0000"}, Case{"abc", "FF000000"}, Case{"", "FF000000"}}) {
    EXPECT_EQ(sheets::normalize_color(std::string_view(c.in)), c.out) << c.in;
  }
  // Names containing a dot, a space or an underscore are quoted; a plain lowercase word is not.
  EXPECT_EQ(sheets::quote_sheet_name_if_needed("tech.ref"), "'tech.ref'");
  EXPECT_EQ(sheets::quote_sheet_name_if_needed("My Notes"), "'My Notes'");
  EXPECT_EQ(sheets::quote_sheet_name_if_needed("a_b"), "'a_b'");
  EXPECT_EQ(sheets::quote_sheet_name_if_needed("domains"), "domains");
}

TEST(TemplateUtilities, RangeReferencesPerTarget) {
  ConfigDir dir;
  Json formats = dir.read("reference_formats.json");
  struct Case {
    const char* sheet;
    const char* col;
    int from, to;
    const char* google;
    const char* yandex;
  };
  // Google leaves dotted sheet names unquoted in references while Yandex quotes them; names
  // without such characters come out the same for both.
  for (const Case& c : {Case{"tech.ref", "C", 2, 5000, "tech.ref!$C$2:$C$5000", "'tech.ref'!$C$2:$C$5000"},
                        Case{"domains", "A", 2, 50, "domains!$A$2:$A$50", "domains!$A$2:$A$50"},
                        Case{"tech.schemaLegend", "A", 2, 15, "tech.schemaLegend!$A$2:$A$15",
                             "'tech.schemaLegend'!$A$2:$A$15"}}) {
    EXPECT_EQ(sheets::build_range_reference(c.sheet, c.col, c.from, c.to,
                                            sheets::get_target_config(formats, "google")),
              c.google);
    EXPECT_EQ(sheets::build_range_reference(c.sheet, c.col, c.from, c.to,
                                            sheets::get_target_config(formats, "yandex")),
              c.yandex);
  }
  // An unknown target takes the default target's settings; no settings at all: absolute refs.
  EXPECT_EQ(sheets::build_range_reference("t", "B", 1, 2, sheets::get_target_config(formats, "excel")),
            "t!$B$1:$B$2");
  EXPECT_EQ(sheets::build_range_reference("t.x", "B", 1, 2, JsonObject{}), "t.x!$B$1:$B$2");
}

TEST(Template, DefaultConfigurationBuildsEverySheetPart) {
  ConfigDir dir;
  // Building the google target from unedited configuration gives nine sheets in configured order.
  Workbook wb = sheets::build_template(dir.path(), "google");
  EXPECT_EQ(wb.sheet_names(),
            (std::vector<std::string>{"tables", "columns", "domains", "ref.tref_code", "tech.ref",
                                      "tech.enums", "tech.indexes", "tech.checks", "tech.schemaLegend"}));
  const Worksheet& tables = *wb.sheet("tables");
  EXPECT_EQ(tables.freeze_panes, "C2");
  EXPECT_TRUE(tables.columns().at(6).hidden);
  EXPECT_EQ(tables.columns().at(2).width, 38);
  EXPECT_EQ(tables.default_column_width, 12.63);
  EXPECT_EQ(wb.sheet("tech.schemaLegend")->state, SheetState::hidden);
  EXPECT_EQ(wb.sheet("tech.indexes")->freeze_panes, "B2");

  // Formula columns, rows 2..to_row, located by header.
  EXPECT_EQ(formula_at(wb, "tables", "E2"), R"(=IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,""))");
  // Rows 2 to 100 each get the formula with their own row number in every reference; row 101 is
  // past to_row and stays empty.
  EXPECT_EQ(formula_at(wb, "tables", "E100"), R"(=IF(AND($B100<>"",$A100<>""),$A100&"."&$B100,""))");
  EXPECT_EQ(formula_at(wb, "tables", "E101"), "");
  EXPECT_EQ(formula_at(wb, "tables", "F2"), R"(=IFERROR(VLOOKUP($C2, domains!$A:$C, 3, 0), ""))");
  EXPECT_EQ(formula_at(wb, "columns", "M2"), R"(=IFERROR(VLOOKUP($A2, tables!$E:$F, 2, 0), ""))");
  // Inside a formula the dotted sheet name is quoted even for google, unlike in google list
  // validations.
  EXPECT_EQ(formula_at(wb, "columns", "D2"),
            R"(=IF(C2="", "", IFERROR(VLOOKUP(C2, 'tech.ref'!$C$2:$D$5000, 2, 0), "")))");
  EXPECT_EQ(formula_at(wb, "columns", "L600"), R"(=IF(AND($B600<>"",$A600<>""),$A600&"."&$B600,""))");
  EXPECT_EQ(formula_at(wb, "tech.enums", "D50"), R"(=IF(AND($B50<>"",$A50<>""),$A50&"."&$B50,""))");

  std::size_t validations = 0, conditional = 0;
  for (const auto& ws : wb.sheets()) {
    validations += ws->data_validations.size();
    conditional += ws->conditional_formats.size();
  }
  // Totals across every sheet built from the default rule and formatting files; editing those
  // defaults changes these counts.
  EXPECT_EQ(validations, 13u);
  EXPECT_EQ(conditional, 42u);
  const Worksheet& columns = *wb.sheet("columns");
  // Validation lists match build_range_reference's google form, so tech.ref stays unquoted here.
  EXPECT_EQ(validation_for(columns, "C2:C300"), "tech.ref!$C$2:$C$5000");
  EXPECT_EQ(validation_for(*wb.sheet("tables"), "C2:C100"), "domains!$A$2:$A$50");
  EXPECT_EQ(validation_for(*wb.sheet("domains"), "C2:C50"), "tech.schemaLegend!$A$2:$A$15");

  // Required headers red, optional ones in the header font colour (theme 1).
  struct Header {
    const char* ref;
    bool red;
  };
  for (const Header& h : {Header{"A1", true}, Header{"B1", true}, Header{"C1", true}, Header{"D1", false},
                          Header{"E1", true}, Header{"F1", false}}) {
    auto rc = parse_cell_ref(h.ref);
    const CellStyle& s = wb.cell_style(*tables.find(rc->first, rc->second));
    EXPECT_EQ(s.font.color, h.red ? Color::from_rgb("FFC00000") : Color::from_theme(1)) << h.ref;
    EXPECT_TRUE(s.font.bold);
    // Every header, required or not, shares the bold font, the EFEFEF fill and the grid border.
    EXPECT_EQ(s.fill.fg_color, Color::from_rgb("FFEFEFEF"));
    EXPECT_EQ(s.border, sheets::grid_border());
  }
  // Legend cells on their colours, with the grid border.
  const Worksheet& legend = *wb.sheet("tech.schemaLegend");
  // Legend codes run down column A from row 2: S01 at row 2 to S14 at row 15, fourteen codes,
  // which is the A2:A15 range the domains list uses.
  const Cell* s01 = legend.find(2, 1);
  EXPECT_EQ(std::get<std::string>(s01->value), "S01");
  EXPECT_EQ(wb.cell_style(*s01).fill.fg_color, Color::from_rgb("FFFFB6C1"));
  EXPECT_EQ(std::get<std::string>(legend.find(15, 1)->value), "S14");
  EXPECT_EQ(wb.cell_style(*legend.find(15, 1)).fill.fg_color, Color::from_rgb("FFDDA0DD"));
  // Pre-filled rows with the data font.
  const Worksheet& tech_ref = *wb.sheet("tech.ref");
  EXPECT_EQ(std::get<std::string>(tech_ref.find(2, 3)->value), "VARCHAR(50)");
  EXPECT_EQ(std::get<std::string>(tech_ref.find(2, 2)->value), "\u2713");
  // Pre-filled tech.ref rows carry the data font, not the header style.
  EXPECT_EQ(wb.cell_style(*tech_ref.find(2, 3)).font.name, "Arial");
}

// The same configuration built for yandex: only list ranges on dotted sheet names change, gaining
// quotes; domains stays bare.
TEST(Template, YandexFlavourQuotesListRanges) {
  ConfigDir dir;
  Workbook wb = sheets::build_template(dir.path(), "yandex");
  EXPECT_EQ(validation_for(*wb.sheet("columns"), "C2:C300"), "'tech.ref'!$C$2:$C$5000");
  EXPECT_EQ(validation_for(*wb.sheet("tables"), "C2:C100"), "domains!$A$2:$A$50");
  EXPECT_EQ(validation_for(*wb.sheet("domains"), "C2:C50"), "'tech.schemaLegend'!$A$2:$A$15");
}

// Swapping Table and Schema in the tables headers moves both the QualifiedTable formula's
// references and the Schema list, so both are located by header name, not by fixed letter.
TEST(Template, MovedHeaderIsFollowedByListsAndFormulas) {
  ConfigDir dir;
  Json meta = dir.read("sheet_meta.json");
  JsonObject& tables = meta.as_object().find("sheets")->as_array()[0].as_object();
  tables.set("headers", Json(korvel::util::JsonArray{"Table", "Schema", "Domain", "Description",
                                                     "QualifiedTable", "Color"}));
  dir.write("sheet_meta.json", meta);
  Workbook wb = sheets::build_template(dir.path(), "google");
  // $A now holds Table and $B Schema, so the result is built as $B&"."&$A, and the non-blank
  // checks swap too.
  EXPECT_EQ(formula_at(wb, "tables", "E2"), R"(=IF(AND($A2<>"",$B2<>""),$B2&"."&$A2,""))");
  EXPECT_EQ(validation_for(*wb.sheet("tables"), "B2:B100"),
            "tech.ref!$A$2:$A$5000");  // Schema list moved to B
}

// Setting name on the domains entry retitles the sheet; every reference to it must use the new
// title.
TEST(Template, RenamedSheetIsNamedInListRanges) {
  ConfigDir dir;
  Json meta = dir.read("sheet_meta.json");
  for (Json& e : meta.as_object().find("sheets")->as_array()) {
    if (e.as_object().find("id")->as_string() == "domains") e.as_object().set("name", Json("Domain list"));
  }
  dir.write("sheet_meta.json", meta);
  Workbook wb = sheets::build_template(dir.path(), "google");
  ASSERT_NE(wb.sheet("Domain list"), nullptr);
  // The title with a space stays unquoted in the google list range but is quoted inside the
  // VLOOKUP formula.
  EXPECT_EQ(validation_for(*wb.sheet("tables"), "C2:C100"), "Domain list!$A$2:$A$50");
  EXPECT_EQ(formula_at(wb, "tables", "F2"), R"(=IFERROR(VLOOKUP($C2, 'Domain list'!$A:$C, 3, 0), ""))");
}

TEST(Template, UnknownLookupHeaderWritesNothing) {
  ConfigDir dir;
  Json formulas = dir.read("cell_formulas.json");
  // Entry 1 of the default formulas is the domain lookup that fills tables column F, so only that
  // column should lose its formula.
  formulas.as_object().find("formulas")->as_array()[1].as_object().set("lookup_result_header", Json("Nope"));
  dir.write("cell_formulas.json", formulas);
  Workbook wb = sheets::build_template(dir.path(), "google");
  EXPECT_EQ(formula_at(wb, "tables", "F2"), "");
  EXPECT_EQ(formula_at(wb, "tables", "E2"), R"(=IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,""))");
}

// Erasing column_header and column_ref_headers from the first definition and giving only the
// letter E still writes the formula to every row in tables column E.
// collect_formula_target_headers still reports QualifiedTable among the tables targets.
TEST(Template, LetterOnlyDefinitionsFindTheirColumnsByDescription) {
  ConfigDir dir;
  Json formulas = dir.read("cell_formulas.json");
  JsonObject& first = formulas.as_object().find("formulas")->as_array()[0].as_object();
  first.erase("column_header");
  first.erase("column_ref_headers");
  first.set("column", Json("E"));
  dir.write("cell_formulas.json", formulas);
  Workbook wb = sheets::build_template(dir.path(), "google");
  EXPECT_EQ(formula_at(wb, "tables", "E3"), R"(=IF(AND($B3<>"",$A3<>""),$A3&"."&$B3,""))");
  auto headers = sheets::collect_formula_target_headers(formulas);
  EXPECT_EQ(headers["tables"], (std::set<std::string>{"Color", "QualifiedTable"}));
  EXPECT_EQ(headers["columns"], (std::set<std::string>{"Color", "QualifiedColumn", "TypeHint"}));
}

// Missing required files are named together, sorted, in one TemplateConfigError. Missing formula
// or conditional-formatting files only leave those parts out. Unparsable JSON names its file. A
// rule without to_row raises TemplateMemberError before any output file exists.
TEST(Template, ConfigurationFailures) {
  {
    ConfigDir dir;
    fs::remove(dir.path() / "tech_ref.json");
    fs::remove(dir.path() / "styles.json");
    try {
      sheets::build_template(dir.path());
      FAIL();
    } catch (const TemplateConfigError& e) {
      EXPECT_STREQ(e.what(), "Missing required config files: styles.json, tech_ref.json");
    }
  }
  {
    ConfigDir dir;
    fs::remove(dir.path() / "cell_formulas.json");
    fs::remove(dir.path() / "conditional_formatting.json");
    Workbook wb = sheets::build_template(dir.path());
    EXPECT_EQ(formula_at(wb, "tables", "E2"), "");
    EXPECT_TRUE(wb.sheet("tables")->conditional_formats.empty());
  }
  {
    ConfigDir dir;
    // Only the message prefix is checked, because the parser's own detail follows the colon.
    korvel::util::write_file(dir.path() / "styles.json", "{oops");
    try {
      sheets::build_template(dir.path());
      FAIL();
    } catch (const TemplateConfigError& e) {
      EXPECT_EQ(
          std::string(e.what()).rfind("Invalid JSON in " + (dir.path() / "styles.json").string() + ": ", 0),
          0u)
          << e.what();
    }
  }
  {
    ConfigDir dir;
    Json rules = dir.read("validation_rules.json");
    // generate_template must fail on the incomplete first rule before it creates out.xlsx, which
    // is checked after the catch.
    rules.as_object().find("rules")->as_array()[0].as_object().erase("to_row");
    dir.write("validation_rules.json", rules);
    fs::path out = dir.path() / "out.xlsx";
    try {
      sheets::generate_template(dir.path(), out);
      FAIL();
    } catch (const TemplateMemberError& e) {
      EXPECT_NE(std::string(e.what()).find("'to_row'"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(out));
  }
}
