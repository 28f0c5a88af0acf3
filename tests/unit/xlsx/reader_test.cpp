#include "korvel/xlsx/reader.hpp"

#include <gtest/gtest.h>

#include "korvel/xlsx/zip_archive.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace korvel::xlsx;

namespace {

fs::path fixture(const std::string& name) { return fs::path(KORVEL_TEST_FIXTURES) / "xlsx_reader" / name; }

// A short, comparable description of a cell value.
std::string show(const CellValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "<empty>"; }
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
    std::string operator()(double d) const { char b[64]; std::snprintf(b, sizeof b, "f:%.17g", d); return b; }
    std::string operator()(bool b) const { return b ? "b:true" : "b:false"; }
    std::string operator()(const DateTime& d) const {
      char b[64];
      std::snprintf(b, sizeof b, "d:%04d-%02d-%02d %02d:%02d:%02d%s", d.year, d.month, d.day, d.hour, d.minute,
                    d.second, d.has_time ? " t" : "");
      return b;
    }
    std::string operator()(const CellError& e) const { return "e:" + e.code; }
  } visitor;
  return std::visit(visitor, v);
}

std::string value_at(const Worksheet& ws, const std::string& ref) {
  auto rc = parse_cell_ref(ref);
  const Cell* c = ws.find(rc->first, rc->second);
  return c ? show(c->value) : "<none>";
}

struct ValueCase {
  const char* file;
  const char* sheet;
  const char* ref;
  const char* expected;
};

class CellValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CellValues, ReadAsTheSpreadsheetStoresThem) {
  const ValueCase& c = GetParam();
  Workbook wb = read_workbook(fixture(c.file));
  const Worksheet* ws = wb.sheet(c.sheet);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(value_at(*ws, c.ref), c.expected) << c.file << " " << c.ref;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CellValues,
    ::testing::Values(
        // openpyxl: integers and floats stay apart, booleans, dates, whitespace kept.
        ValueCase{"openpyxl_basic.xlsx", "Data", "A2", "s:  spaced  "},
        ValueCase{"openpyxl_basic.xlsx", "Data", "B2", "i:7"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "B3", "i:7"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "C2", "f:2.5"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "C3", "f:1.0000000000000001e-05"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "D2", "b:true"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "E2", "d:2024-01-05 00:00:00 t"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "E3", "d:2024-01-05 13:30:15 t"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "A3", "s:Заказы"},
        ValueCase{"openpyxl_basic.xlsx", "Data", "F2", "<empty>"},  // formula without cached value
        ValueCase{"openpyxl_basic.xlsx", "Notes", "C3", "s:corner"},
        // LibreOffice: TRUE()/FALSE() formulas are booleans, "1E-005" a float, cached results kept.
        ValueCase{"libreoffice_basic.xlsx", "Data", "D2", "b:true"},
        ValueCase{"libreoffice_basic.xlsx", "Data", "D3", "b:false"},
        ValueCase{"libreoffice_basic.xlsx", "Data", "C3", "f:1.0000000000000001e-05"},
        ValueCase{"libreoffice_basic.xlsx", "Data", "F2", "i:14"},
        ValueCase{"libreoffice_basic.xlsx", "Data", "E3", "d:2024-01-05 13:30:15 t"},
        ValueCase{"libreoffice_basic.xlsx", "Data", "A2", "s:  spaced  "},
        // Hand-made package: prefixes, rich text, phonetic runs, escapes, rows and cells without r.
        ValueCase{"handmade.xlsx", "Second", "A1", "s:rich text"},
        ValueCase{"handmade.xlsx", "Second", "B1", "s:   "},
        ValueCase{"handmade.xlsx", "Second", "C1", "s:tab\there_x0041_"},
        ValueCase{"handmade.xlsx", "Second", "D1", "s:inline"},
        ValueCase{"handmade.xlsx", "Second", "A2", "i:42"},
        ValueCase{"handmade.xlsx", "Second", "B2", "f:42"},
        ValueCase{"handmade.xlsx", "Second", "C2", "f:1000"},
        ValueCase{"handmade.xlsx", "Second", "D2", "e:#N/A"},
        ValueCase{"handmade.xlsx", "Second", "E2", "b:true"},
        ValueCase{"handmade.xlsx", "Second", "F2", "b:false"},
        // 1904 date system, escaped custom date format 164, built-in 22, ISO date cells.
        ValueCase{"handmade.xlsx", "Second", "A4", "d:1904-01-01 00:00:00"},
        ValueCase{"handmade.xlsx", "Second", "B4", "d:1904-01-02 12:00:00 t"},
        ValueCase{"handmade.xlsx", "Second", "C4", "d:2024-02-29 10:20:30 t"},
        ValueCase{"handmade.xlsx", "Second", "D4", "s:x"},
        ValueCase{"handmade.xlsx", "First", "A1", "s:plain"}));

TEST(Reader, SheetOrderNamesAndStatesFollowTheWorkbook) {
  Workbook wb = read_workbook(fixture("handmade.xlsx"));
  EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Second", "First"}));
  EXPECT_EQ(wb.sheet("First")->state, SheetState::hidden);
  EXPECT_TRUE(wb.date1904);
  Workbook ox = read_workbook(fixture("openpyxl_basic.xlsx"));
  EXPECT_EQ(ox.sheet_names(), (std::vector<std::string>{"Data", "Notes", "Secret"}));
  EXPECT_EQ(ox.sheet("Secret")->state, SheetState::hidden);
}

TEST(Reader, SharedFormulasAreExpandedPerCell) {
  Workbook wb = read_workbook(fixture("handmade.xlsx"));
  const Worksheet& ws = *wb.sheet("Second");
  ASSERT_TRUE(ws.find(4, 4)->formula);
  EXPECT_EQ(*ws.find(4, 4)->formula, "A4+$B4+B$1+SUM(A:B)+'My Sheet'!A1+\"A1\"");
  ASSERT_TRUE(ws.find(6, 4) && ws.find(6, 4)->formula);
  EXPECT_EQ(*ws.find(6, 4)->formula, "A6+$B6+B$1+SUM(A:B)+'My Sheet'!A3+\"A1\"");
  EXPECT_EQ(show(ws.find(6, 4)->value), "i:3");
  EXPECT_FALSE(ws.find(2, 5)->formula) << "TRUE() is a constant, not a formula";
}

TEST(Reader, TranslateFormulaMovesOnlyRelativeReferences) {
  struct Case {
    const char* formula;
    int dr, dc;
    const char* expected;
  } cases[] = {
      {"A1+$A$1", 1, 1, "B2+$A$1"},
      {"SUM($C:D)", 0, 2, "SUM($C:F)"},
      {"SUM(2:$3)", 2, 0, "SUM(4:$3)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"\"B1\"&B1", 1, 0, "\"B1\"&B2"},
      {"A1", -1, 0, "#REF!"},
      {"'tech.ref'!$C$2:$D$5000", 5, 5, "'tech.ref'!$C$2:$D$5000"},
      {"IF(AND($B2<>\"\",$A2<>\"\"),$A2&\".\"&$B2,\"\")", 3, 0, "IF(AND($B5<>\"\",$A5<>\"\"),$A5&\".\"&$B5,\"\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_formula(c.formula, c.dr, c.dc), c.expected) << c.formula;
}

TEST(Reader, StylesResolveFontFillAlignmentAndPalette) {
  Workbook wb = read_workbook(fixture("openpyxl_basic.xlsx"));
  const Worksheet& ws = *wb.sheet("Data");
  const CellStyle& a1 = wb.cell_style(*ws.find(1, 1));
  EXPECT_EQ(a1.font.name, "Calibri");
  EXPECT_EQ(a1.font.size, 11.0);
  EXPECT_TRUE(a1.font.bold);
  EXPECT_EQ(a1.font.color, Color::from_theme(1));
  EXPECT_EQ(a1.fill.pattern_type, "solid");
  EXPECT_EQ(a1.fill.fg_color, Color::from_rgb("FFEFEFEF"));
  EXPECT_EQ(a1.alignment.horizontal, "center");
  EXPECT_TRUE(a1.alignment.wrap_text);
  const CellStyle& b1 = wb.cell_style(*ws.find(1, 2));
  EXPECT_TRUE(b1.font.italic);
  EXPECT_TRUE(b1.font.strike);
  EXPECT_EQ(b1.font.underline, "single");
  EXPECT_EQ(b1.font.color, Color::from_rgb("FFC00000"));

  Workbook hm = read_workbook(fixture("handmade.xlsx"));
  const CellStyle& d4 = hm.cell_style(*hm.sheet("Second")->find(4, 4));
  EXPECT_FALSE(d4.font.bold) << "<b val=\"0\"/> is not bold";
  EXPECT_TRUE(d4.font.italic);
  EXPECT_EQ(d4.font.color.kind, Color::Kind::indexed);
  EXPECT_EQ(d4.font.color.indexed, 10);
  EXPECT_EQ(d4.fill.fg_color.kind, Color::Kind::theme);
  EXPECT_EQ(d4.fill.fg_color.theme, 4);
  EXPECT_NEAR(d4.fill.fg_color.tint, 0.3999, 1e-9);
  EXPECT_EQ(d4.alignment.horizontal, "left");
  EXPECT_EQ(d4.alignment.text_rotation, 90);
  ASSERT_EQ(hm.indexed_colors.size(), 64u);
  EXPECT_EQ(hm.indexed_colors[10], "FF0A0A0A");
  // A styled cell without a value is kept, so capture can see it.
  ASSERT_NE(hm.sheet("Second")->find(6, 5), nullptr);

  Workbook values = read_workbook(fixture("openpyxl_basic.xlsx"), ReadMode::values);
  EXPECT_EQ(values.sheet("Data")->find(1, 1)->style, 0u);
  EXPECT_EQ(show(values.sheet("Data")->find(2, 5)->value), "d:2024-01-05 00:00:00 t");
}

TEST(Reader, LayoutWidthsHeightsPanes) {
  Workbook wb = read_workbook(fixture("openpyxl_basic.xlsx"));
  const Worksheet& ws = *wb.sheet("Data");
  EXPECT_EQ(ws.columns().at(1).width, 38.0);
  EXPECT_TRUE(ws.columns().at(3).hidden);
  EXPECT_EQ(ws.freeze_panes, "B2");
  ASSERT_NE(wb.sheet("Data")->rows().size(), 0u);
  EXPECT_EQ(ws.rows()[2].height, 30.0);
  EXPECT_FALSE(ws.rows()[1].height) << "rows without a custom height carry none";

  Workbook lo = read_workbook(fixture("libreoffice_basic.xlsx"));
  const Worksheet& lws = *lo.sheet("Data");
  EXPECT_EQ(lws.columns().at(1).width, 38.0);
  EXPECT_EQ(lws.rows()[2].height, 30.0);
  EXPECT_FALSE(lws.rows()[0].height) << "LibreOffice writes ht on every row, customHeight only on set ones";

  Workbook hm = read_workbook(fixture("handmade.xlsx"));
  const Worksheet& h = *hm.sheet("Second");
  EXPECT_EQ(h.freeze_panes, "C2") << "derived from xSplit/ySplit without topLeftCell";
  for (int c = 2; c <= 4; ++c) EXPECT_EQ(h.columns().at(c).width, 20.0) << c;
  EXPECT_FALSE(h.columns().count(5)) << "customWidth=0 is not an explicit width";
  EXPECT_EQ(h.rows()[0].height, 30.0);
  EXPECT_FALSE(h.rows()[1].height) << "ht without customHeight";
  EXPECT_EQ(h.default_column_width, 9.5);
}

struct BadCase {
  const char* file;
  const char* message_part;
};

class BadInputs : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInputs, FailWithAReadableError) {
  const BadCase& c = GetParam();
  try {
    read_workbook(fixture(c.file));
    FAIL() << c.file << " was read";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadInputs,
                         ::testing::Values(BadCase{"truncated.xlsx", "File is not a zip file"},
                                           BadCase{"not_xml.xlsx", "Invalid XML in 'xl/worksheets/sheet1.xml'"},
                                           BadCase{"entities.xlsx", "declares a document type"},
                                           BadCase{"solid_border.xlsx", "could not read stylesheet"},
                                           BadCase{"styles_not_xml.xlsx", "could not read stylesheet"}));

// A member that inflates far beyond what it declares is cut off at the limit.
TEST(Reader, InflateLimitsCountProducedBytes) {
  fs::path dir = fs::temp_directory_path() / ("korvel_reader_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path bomb = dir / "bomb.xlsx";
  {
    std::string big = "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
                      std::string(8u << 20, ' ') + "</sheetData></worksheet>";
    copy_zip_with_replacements(fixture("openpyxl_basic.xlsx"), bomb, {{"xl/worksheets/sheet1.xml", big}});
  }
  ReaderLimits small;
  small.inflate.max_part_bytes = 1u << 20;
  try {
    read_workbook(bomb, ReadMode::values, small);
    FAIL() << "read past the part limit";
  } catch (const ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("inflates beyond the limit"), std::string::npos) << e.what();
  }
  ReaderLimits total;
  total.inflate.max_total_bytes = 4u << 20;
  EXPECT_THROW(read_workbook(bomb, ReadMode::values, total), ZipError);
  EXPECT_NO_THROW(read_workbook(bomb, ReadMode::values));
  fs::remove_all(dir);
}

TEST(Reader, FarApartCellsHitTheSlotLimit) {
  ReaderLimits tight;
  tight.max_cell_slots = 10;  // the Data sheet alone needs 3 rows of 6 cells
  EXPECT_THROW(read_workbook(fixture("openpyxl_basic.xlsx"), ReadMode::values, tight), WorkbookReadError);
}

TEST(Reader, DecodesEscapes) {
  EXPECT_EQ(decode_ooxml_escapes("a_x000D_b"), "a\rb");
  EXPECT_EQ(decode_ooxml_escapes("_x005F_x0041_"), "_x0041_");
  EXPECT_EQ(decode_ooxml_escapes("_xZZZZ_"), "_xZZZZ_");
  EXPECT_EQ(decode_ooxml_escapes("_x00e9_"), "é");
}

TEST(Reader, DateFormats) {
  for (const char* f : {"yyyy-mm-dd", "yyyy\\-mm\\-dd", "[$-409]d/m/yy", "h:mm", "[h]:mm:ss", "mm-dd-yy"}) {
    EXPECT_TRUE(is_date_format(f)) << f;
  }
  for (const char* f : {"General", "0.00", "\"day\"0", "[Red]0.00", "#,##0;[Red]-#,##0", "@", "0.00E+00"}) {
    EXPECT_FALSE(is_date_format(f)) << f;
  }
}

}  // namespace
