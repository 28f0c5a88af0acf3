/*
 * Tests read_workbook and the helpers around it, on xlsx fixtures and on packages built during the
 * test. Values are compared through show(), which turns each CellValue alternative into a tagged
 * string such as 'i:7', and value_at looks a cell up by its A1 reference. PatchedWorkbook copies
 * handmade.xlsx with one part replaced, so XML text rules, encodings and error messages can be
 * checked part by part. Other tests write whole packages with ZipWriter, or lower ReaderLimits to
 * check the inflate and cell-slot limits. Formula translation, escape decoding and date-format
 * detection are tested directly.
 */
#include "korvel/xlsx/reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/zip_archive.hpp"
#include "korvel/xlsx/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace korvel::xlsx;

namespace {

// KORVEL_TEST_FIXTURES is a macro holding the fixture root; this reader's files live in its
// xlsx_reader subdirectory.
fs::path fixture(const std::string& name) { return fs::path(KORVEL_TEST_FIXTURES) / "xlsx_reader" / name; }

// A short, comparable description of a cell value.
std::string show(const CellValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "<empty>"; }
    // Each alternative gets its own prefix, so 7 stored as an integer ('i:7') never compares equal
    // to 7 stored as a float ('f:7').
    std::string operator()(const std::string& s) const { return "s:" + s; }
    std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
    std::string operator()(double d) const {
      char b[64];
      // %.17g prints enough digits to tell any two doubles apart, which is why 1e-05 shows as
      // 1.0000000000000001e-05.
      std::snprintf(b, sizeof b, "f:%.17g", d);
      return b;
    }
    std::string operator()(bool b) const { return b ? "b:true" : "b:false"; }
    std::string operator()(const DateTime& d) const {
      char b[64];
      // has_time adds ' t', so a date carrying a midnight time differs from a plain date.
      std::snprintf(b, sizeof b, "d:%04d-%02d-%02d %02d:%02d:%02d%s", d.year, d.month, d.day, d.hour,
                    d.minute, d.second, d.has_time ? " t" : "");
      return b;
    }
    std::string operator()(const CellError& e) const { return "e:" + e.code; }
  } visitor;
  return std::visit(visitor, v);
}

std::string value_at(const Worksheet& ws, const std::string& ref) {
  // The parsed reference is dereferenced without a check, so refs passed here must be valid. The
  // pair is row then column: 'D4' gives 4 and 4.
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
  // Each case reads its fixture again; nothing is shared between parameters.
  Workbook wb = read_workbook(fixture(c.file));
  const Worksheet* ws = wb.sheet(c.sheet);
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(value_at(*ws, c.ref), c.expected) << c.file << " " << c.ref;
}

// Each case names a fixture, a sheet, a cell and the show() text expected. 'i:42' next to 'f:42'
// shows that a whole number stored as a float keeps its float type.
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
  // Order follows the workbook's sheet list, not sheetId, so 'Second' comes before 'First'.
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
  // D4 holds the shared formula as written; the other cells of its range get it translated by
  // their offset from D4.
  EXPECT_EQ(*ws.find(4, 4)->formula, "A4+$B4+B$1+SUM(A:B)+'My Sheet'!A1+\"A1\"");
  ASSERT_TRUE(ws.find(6, 4) && ws.find(6, 4)->formula);
  // D6 is two rows below D4: A4 becomes A6, $B4 becomes $B6, B$1 keeps its fixed row, and the
  // whole columns A:B do not move. The sheet reference A1 becomes A3, and the quoted "A1" stays
  // text.
  EXPECT_EQ(*ws.find(6, 4)->formula, "A6+$B6+B$1+SUM(A:B)+'My Sheet'!A3+\"A1\"");
  // The cached value of D6 is still read alongside its expanded formula.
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
      {"IF(AND($B2<>\"\",$A2<>\"\"),$A2&\".\"&$B2,\"\")", 3, 0,
       "IF(AND($B5<>\"\",$A5<>\"\"),$A5&\".\"&$B5,\"\")"},
  };
  // 'A1' moved up one row would need row 0, so the whole result becomes '#REF!'. 'SUM(2:$3)' moved
  // down two rows gives 'SUM(4:$3)', with the absolute row staying put. 'LOG10(A1)' shows that a
  // function name which looks like a reference is left alone.
  for (const Case& c : cases) EXPECT_EQ(translate_formula(c.formula, c.dr, c.dc), c.expected) << c.formula;
}

TEST(Reader, StylesResolveFontFillAlignmentAndPalette) {
  Workbook wb = read_workbook(fixture("openpyxl_basic.xlsx"));
  const Worksheet& ws = *wb.sheet("Data");
  // cell_style resolves the cell's style index against the workbook's stylesheet into font, fill
  // and alignment.
  const CellStyle& a1 = wb.cell_style(*ws.find(1, 1));
  EXPECT_EQ(a1.font.name, "Calibri");
  EXPECT_EQ(a1.font.size, 11.0);
  EXPECT_TRUE(a1.font.bold);
  // Theme and RGB colors keep their own form; neither is converted into the other.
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
  // A boolean attribute with the value 0 turns the property off, not on.
  EXPECT_FALSE(d4.font.bold) << "<b val=\"0\"/> is not bold";
  EXPECT_TRUE(d4.font.italic);
  EXPECT_EQ(d4.font.color.kind, Color::Kind::indexed);
  EXPECT_EQ(d4.font.color.indexed, 10);
  EXPECT_EQ(d4.fill.fg_color.kind, Color::Kind::theme);
  EXPECT_EQ(d4.fill.fg_color.theme, 4);
  EXPECT_NEAR(d4.fill.fg_color.tint, 0.3999, 1e-9);
  EXPECT_EQ(d4.alignment.horizontal, "left");
  EXPECT_EQ(d4.alignment.text_rotation, 90);
  // handmade.xlsx carries its own palette of 64 indexed colors, and entry 10 is read from it.
  ASSERT_EQ(hm.indexed_colors.size(), 64u);
  EXPECT_EQ(hm.indexed_colors[10], "FF0A0A0A");
  // A styled cell without a value is kept, so capture can see it.
  ASSERT_NE(hm.sheet("Second")->find(6, 5), nullptr);

  Workbook values = read_workbook(fixture("openpyxl_basic.xlsx"), ReadMode::values);
  // In ReadMode::values, cells carry style index 0, yet the next check shows date formats still
  // turn the stored value into a date.
  EXPECT_EQ(values.sheet("Data")->find(1, 1)->style, 0u);
  EXPECT_EQ(show(values.sheet("Data")->find(2, 5)->value), "d:2024-01-05 00:00:00 t");
}

TEST(Reader, LayoutWidthsHeightsPanes) {
  Workbook wb = read_workbook(fixture("openpyxl_basic.xlsx"));
  const Worksheet& ws = *wb.sheet("Data");
  // columns() is keyed by column number, starting at 1 for A.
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
  // A height counts only where the row marks it as custom.
  EXPECT_FALSE(lws.rows()[0].height) << "LibreOffice writes ht on every row, customHeight only on set ones";

  Workbook hm = read_workbook(fixture("handmade.xlsx"));
  const Worksheet& h = *hm.sheet("Second");
  // Without topLeftCell, the frozen cell follows from the split counts: two frozen columns and one
  // frozen row give 'C2'.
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
    // Each case only requires its fragment to appear in the message, e.g. the part name for an XML
    // error.
    EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, BadInputs,
                         ::testing::Values(BadCase{"truncated.xlsx", "File is not a zip file"},
                                           BadCase{"not_xml.xlsx",
                                                   "Invalid XML in 'xl/worksheets/sheet1.xml'"},
                                           BadCase{"entities.xlsx", "declares a document type"},
                                           BadCase{"solid_border.xlsx", "could not read stylesheet"},
                                           BadCase{"styles_not_xml.xlsx", "could not read stylesheet"}));

// handmade.xlsx with one of its parts replaced, in a file removed with the object.
class PatchedWorkbook {
 public:
  PatchedWorkbook(const std::string& part, const std::string& content) {
    // The static counter and the pid together give each instance its own file name, so several
    // PatchedWorkbooks can exist at once.
    static int counter = 0;
    m_path = fs::temp_directory_path() / ("korvel_reader_patched_" + std::to_string(::getpid()) + "_" +
                                          std::to_string(counter++) + ".xlsx");
    copy_zip_with_replacements(fixture("handmade.xlsx"), m_path, {{part, content}});
  }
  ~PatchedWorkbook() { fs::remove(m_path); }
  // Copying is deleted so that exactly one object owns the file and removes it.
  PatchedWorkbook(const PatchedWorkbook&) = delete;
  PatchedWorkbook& operator=(const PatchedWorkbook&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// The shared strings of handmade.xlsx with the item shown in Second!A1 replaced.
std::string strings_with(const std::string& item) {
  // Item 0 is 'plain' for First!A1, the replaced item is item 1, and the tail keeps the items
  // other cells of handmade.xlsx refer to. The x: prefix checks that elements are matched by
  // namespace, not by a fixed prefix.
  const std::string head =
      "<?xml version=\"1.0\"?>"
      "<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">\n"
      "<x:si><x:t>plain</x:t></x:si>\n";
  const std::string tail =
      "\n<x:si><x:t xml:space=\"preserve\">   </x:t></x:si>\n"
      "<x:si><x:t>tab_x0009_here_x005F_x0041_</x:t></x:si>\n</x:sst>";
  return head + "<x:si>" + item + "</x:si>" + tail;
}

// A string item is its text as XML defines it: references expanded, CDATA taken as written,
// comments dropped, runs joined, phonetic runs left out.
TEST(Reader, StringItemsReadAsXmlDefinesTheirText) {
  // Line ends are normalised as XML requires: '\r\n' and a lone '\r' both become '\n', while a tab
  // stays. In the last case &#x5F; first yields '_', giving '_x0041_', which the escape step then
  // reads as 'A'.
  struct Case {
    std::string item, value;
  } cases[] = {
      {"<x:t>&lt;&gt;&amp;&quot;&apos;</x:t>", "s:<>&\"'"},
      {"<x:t>caf&#233; &#xE9; &#x1F600;</x:t>", "s:café é 😀"},
      {"<x:r><x:t>AB</x:t></x:r><x:r><x:rPr><x:b/></x:rPr><x:t xml:space=\"preserve\"> CD </x:t></x:r>"
       "<x:rPh sb=\"0\" eb=\"1\"><x:t>ph</x:t></x:rPh><x:phoneticPr fontId=\"0\"/>",
       "s:AB CD "},
      {"<x:t>a<![CDATA[<b>&bogus;]]>c</x:t>", "s:a<b>&bogus;c"},
      {"<x:t>a<!-- &bogus; <x:b/> -->b</x:t>", "s:ab"},
      {"<x:t xml:space=\"preserve\"> <![CDATA[x]]> </x:t>", "s: x "},
      {"<x:t>a\tb\r\nc\rd</x:t>", "s:a\tb\nc\nd"},
      {"<x:t>&#x5F;x0041_</x:t>", "s:A"},  // the spreadsheet escape is read after the XML
  };
  // A new patched file is written per case, and First!A1 is checked to show the rest of the
  // package is still read.
  for (const Case& c : cases) {
    PatchedWorkbook book("xl/strings.xml", strings_with(c.item));
    Workbook wb = read_workbook(book.path());
    EXPECT_EQ(value_at(*wb.sheet("Second"), "A1"), c.value) << c.item;
    EXPECT_EQ(value_at(*wb.sheet("First"), "A1"), "s:plain") << c.item;
  }
}

// Text that XML refuses fails the read with the part, the problem and where it is, instead of
// being cut short or kept as written.
TEST(Reader, RefusedTextNamesThePartTheProblemAndItsOffset) {
  struct Case {
    std::string part, content;
    std::string problem, at;  // `at`: the text at fault, first found in the part
  };
  // A workbook part whose first sheet name is the placeholder NAME, replaced per case, so refused
  // text can be tried in an attribute as well as in element text.
  const std::string book_xml =
      "<?xml version=\"1.0\"?>"
      "<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
      "xmlns:rr=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<x:workbookPr date1904=\"1\"/><x:sheets><x:sheet name=\"NAME\" sheetId=\"2\" rr:id=\"rId2\"/>"
      "<x:sheet name=\"First\" sheetId=\"1\" rr:id=\"rId1\" state=\"hidden\"/></x:sheets></x:workbook>";
  auto book_named = [&](const std::string& name) {
    return korvel::util::replace_all(book_xml, "NAME", name);
  };
  const std::string not_allowed = " to a character XML does not allow";
  const Case cases[] = {
      {"xl/strings.xml", strings_with("<x:t>sa&#x0;les</x:t>"), "character reference '&#x0;'" + not_allowed,
       "&#x0;"},
      {"xl/strings.xml", strings_with("<x:t>AB<x:b>x</x:b>CD</x:t>"),
       "element <x:b> inside the text of <x:t>", "<x:b>"},
      {"xl/strings.xml", strings_with("<x:r><x:t>AB</x:t></x:r><x:r><x:t>C<x:i/></x:t></x:r>"),
       "element <x:i> inside the text of <x:t>", "<x:i/>"},
      {"xl/strings.xml", strings_with("<x:t>&bogus;</x:t>"), "undefined entity '&bogus;'", "&bogus;"},
      {"xl/strings.xml", strings_with("<x:t>&amp x</x:t>"), "reference '&amp' without its ';'", "&amp x"},
      {"xl/strings.xml", strings_with("<x:t>&#xZZ;</x:t>"), "malformed character reference '&#xZZ;'",
       "&#xZZ;"},
      {"xl/strings.xml", strings_with("<x:t>&#;</x:t>"), "malformed character reference '&#;'", "&#;"},
      {"xl/strings.xml", strings_with("<x:t>&#xD800;</x:t>"), "character reference '&#xD800;'" + not_allowed,
       "&#xD800;"},
      {"xl/strings.xml", strings_with("<x:t>&#xFFFE;</x:t>"), "character reference '&#xFFFE;'" + not_allowed,
       "&#xFFFE;"},
      {"xl/strings.xml", strings_with("<x:t>&#xFFFF;</x:t>"), "character reference '&#xFFFF;'" + not_allowed,
       "&#xFFFF;"},
      {"xl/strings.xml", strings_with("<x:t>&#x110000;</x:t>"),
       "character reference '&#x110000;'" + not_allowed, "&#x110000;"},
      {"xl/strings.xml", strings_with("<x:t>a\x01</x:t>"),
       "control character U+0001, which XML does not allow", "\x01"},
      // Phonetic runs are left out of the text, but they are XML all the same.
      {"xl/strings.xml", strings_with("<x:t>x</x:t><x:rPh sb=\"0\" eb=\"1\"><x:t>&bogus;</x:t></x:rPh>"),
       "undefined entity '&bogus;'", "&bogus;"},
      {"xl/book.xml", book_named("Sec&#x1;ond"), "character reference '&#x1;'" + not_allowed, "&#x1;"},
      {"xl/book.xml", book_named("Sec&bogus;"), "undefined entity '&bogus;'", "&bogus;"},
      {"xl/book.xml", book_named("Sec\x1Fond"), "control character U+001F, which XML does not allow", "\x1F"},
  };
  for (const Case& c : cases) {
    PatchedWorkbook book(c.part, c.content);
    // The offset is a byte position in the part as stored: where `at` first occurs in the content,
    // e.g. the '&' that starts '&#x0;'.
    const std::string expected = "Invalid XML in '" + c.part + "': " + c.problem + " at offset " +
                                 std::to_string(c.content.find(c.at));
    try {
      read_workbook(book.path());
      ADD_FAILURE() << c.content << " was read";
    } catch (const WorkbookReadError& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }

  // Valid references in a sheet name are expanded: '&amp;' to '&' and '&#233;' to 'é'.
  PatchedWorkbook named("xl/book.xml", book_named("A&amp;B &#233;"));
  EXPECT_EQ(read_workbook(named.path()).sheet_names(), (std::vector<std::string>{"A&B é", "First"}));
}

TEST(Reader, PartsInUtf16ReadAsInUtf8) {
  // FF FE is the UTF-16 little-endian byte order mark; every code unit after it is written low
  // byte first.
  std::string utf16le = "\xFF\xFE";
  for (char32_t c : korvel::util::utf8_decode(strings_with("<x:t>caf&#233; é 😀</x:t>"))) {
    auto unit = [&](std::uint32_t u) {
      utf16le += static_cast<char>(u & 0xFF);
      utf16le += static_cast<char>(u >> 8);
    };
    // Code points above U+FFFF become a surrogate pair. For U+1F600, 0x1F600 - 0x10000 = 0xF600,
    // giving the units D83D and DE00.
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  PatchedWorkbook book("xl/strings.xml", utf16le);
  EXPECT_EQ(value_at(*read_workbook(book.path()).sheet("Second"), "A1"), "s:café é 😀");

  // Dropping the last byte leaves half a code unit, which must fail the read.
  PatchedWorkbook broken("xl/strings.xml", utf16le.substr(0, utf16le.size() - 1));
  EXPECT_THROW(read_workbook(broken.path()), WorkbookReadError);
}

// A member that inflates far beyond what it declares is cut off at the limit.
TEST(Reader, InflateLimitsCountProducedBytes) {
  fs::path dir = fs::temp_directory_path() / ("korvel_reader_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path bomb = dir / "bomb.xlsx";
  {
    // 8 << 20 spaces, about 8 MiB, inside one sheet part. It compresses to very little, so only a
    // count of the produced bytes can catch it.
    std::string big =
        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
        std::string(8u << 20, ' ') + "</sheetData></worksheet>";
    copy_zip_with_replacements(fixture("openpyxl_basic.xlsx"), bomb, {{"xl/worksheets/sheet1.xml", big}});
  }
  ReaderLimits small;
  // 1 MiB per part is far below the 8 MiB the sheet inflates to.
  small.inflate.max_part_bytes = 1u << 20;
  try {
    read_workbook(bomb, ReadMode::values, small);
    FAIL() << "read past the part limit";
  } catch (const ZipError& e) {
    EXPECT_NE(std::string(e.what()).find("inflates beyond the limit"), std::string::npos) << e.what();
  }
  ReaderLimits total;
  // 4 MiB for all parts together is also exceeded by the one sheet.
  total.inflate.max_total_bytes = 4u << 20;
  EXPECT_THROW(read_workbook(bomb, ReadMode::values, total), ZipError);
  // The default limits let the same file through, so the failures above come from the lowered
  // values.
  EXPECT_NO_THROW(read_workbook(bomb, ReadMode::values));
  fs::remove_all(dir);
}

TEST(Reader, FarApartCellsHitTheSlotLimit) {
  ReaderLimits tight;
  tight.max_cell_slots = 10;  // the Data sheet alone needs 3 rows of 6 cells
  // 3 rows × 6 cells = 18 slots, more than 10, so the read fails with WorkbookReadError.
  EXPECT_THROW(read_workbook(fixture("openpyxl_basic.xlsx"), ReadMode::values, tight), WorkbookReadError);
}

// Three sheets naming one part of a row with a cell in column F: 7 slots each. The limit holds
// for the sheets together, so a 6 KB file of many such sheets cannot take gigabytes.
TEST(Reader, SlotLimitCoversAllSheets) {
  const std::string main_ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string pkg_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  fs::path path = fs::temp_directory_path() / ("korvel_reader_slots_" + std::to_string(::getpid()) + ".xlsx");
  {
    ZipWriter zip(path);
    zip.add("_rels/.rels", "<Relationships xmlns=\"" + pkg_ns + "\"><Relationship Id=\"rId1\" Type=\"" +
                               rel_ns + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    std::string sheets, rels;
    // All three sheets point at the same part, worksheets/sheet1.xml, so one small part is counted
    // once per sheet.
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      sheets += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel_ns +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    }
    zip.add("xl/workbook.xml", "<workbook xmlns=\"" + main_ns + "\" xmlns:r=\"" + rel_ns + "\"><sheets>" +
                                   sheets + "</sheets></workbook>");
    zip.add("xl/_rels/workbook.xml.rels",
            "<Relationships xmlns=\"" + pkg_ns + "\">" + rels + "</Relationships>");
    zip.add("xl/worksheets/sheet1.xml",
            "<worksheet xmlns=\"" + main_ns +
                "\"><sheetData><row r=\"1\"><c r=\"F1\"><v>1</v></c></row></sheetData></worksheet>");
    zip.finish();
  }
  // The limit must hold with scan_sheet_data both on and off.
  for (bool scan : {true, false}) {
    ReaderLimits limits;
    limits.scan_sheet_data = scan;
    // 21 = 3 × 7 fits exactly, so all three sheets are read.
    limits.max_cell_slots = 21;
    EXPECT_EQ(read_workbook(path, ReadMode::values, limits).sheets().size(), 3U);
    // With 20, S1 and S2 take 14, and S3's 7 would make 21, so the error names S3.
    limits.max_cell_slots = 20;
    try {
      read_workbook(path, ReadMode::values, limits);
      ADD_FAILURE() << "three sheets of 7 slots read within 20";
    } catch (const WorkbookReadError& e) {
      EXPECT_EQ(std::string(e.what()), "Sheet 'S3' is too large to read");
    }
  }
  fs::remove(path);
}

TEST(Reader, DecodesEscapes) {
  // _x000D_ is a carriage return, and hex digits may be upper or lower case, as _x00e9_ shows.
  EXPECT_EQ(decode_ooxml_escapes("a_x000D_b"), "a\rb");
  // _x005F_ is an escaped underscore, so the text after it is not decoded again. An escape with
  // non-hex digits is kept as written.
  EXPECT_EQ(decode_ooxml_escapes("_x005F_x0041_"), "_x0041_");
  EXPECT_EQ(decode_ooxml_escapes("_xZZZZ_"), "_xZZZZ_");
  EXPECT_EQ(decode_ooxml_escapes("_x00e9_"), "é");
}

TEST(Reader, DateFormats) {
  // Backslash-escaped separators, a locale prefix and elapsed hours in brackets still count as
  // date formats.
  for (const char* f : {"yyyy-mm-dd", "yyyy\\-mm\\-dd", "[$-409]d/m/yy", "h:mm", "[h]:mm:ss", "mm-dd-yy"}) {
    EXPECT_TRUE(is_date_format(f)) << f;
  }
  // A 'd' inside quotes, a color in brackets, the text format '@' and an exponent E do not make a
  // date format.
  for (const char* f : {"General", "0.00", "\"day\"0", "[Red]0.00", "#,##0;[Red]-#,##0", "@", "0.00E+00"}) {
    EXPECT_FALSE(is_date_format(f)) << f;
  }
}

}  // namespace
