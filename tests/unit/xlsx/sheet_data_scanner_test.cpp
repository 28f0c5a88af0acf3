/*
 * Checks that the sheet-data scanner and the full XML parser build the same workbook model and
 * raise the same errors for many worksheet bodies. The helpers build a one-sheet .xlsx in the temp
 * directory around a given worksheet part. read_both then reads it twice through read_workbook,
 * once with default limits and once with scan_sheet_data turned off, and dump flattens each result
 * to text so the two readings compare as strings. The Shapes suite runs every k_shapes body
 * through both readings, and also calls find_sheet_data and scan_sheet_data directly to check
 * which bodies the scanner accepts on its own. The other tests cover the exact error message and
 * offset, other encodings, large sheets read in two parts, fixture files, the formula-presence
 * mode and the end offset the scanner returns.
 */
#include "korvel/xlsx/sheet_data_scanner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvel/util/utf8.hpp"
#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/zip_writer.hpp"

namespace fs = std::filesystem;
using namespace korvel::xlsx;

namespace {

// Namespace URIs for the spreadsheet elements, for the relationship types and for the package
// relationship parts; the helpers below splice them into every generated part.
constexpr const char* k_main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* k_rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* k_pkg = "http://schemas.openxmlformats.org/package/2006/relationships";

// Every part of the model the reader fills, in one comparable text.
std::string dump(const Workbook& wb, bool formula_texts = true) {
  // The output lists each sheet, then its columns, then each row and its cells. Row and cell
  // numbers come from vector positions, not from any r attribute, so two readings match only if
  // they place rows and cells at the same indices.
  std::string out;
  // Prefixes each value with a one-letter kind before its text form, so a number and a string that
  // share a text form still compare unequal.
  auto show = [](const CellValue& v) -> std::string {
    if (is_empty_value(v)) return "<empty>";
    // Any alternative not named here falls through to "d"; empty values were already returned
    // above.
    std::string kind = std::holds_alternative<std::string>(v)    ? "s"
                       : std::holds_alternative<std::int64_t>(v) ? "i"
                       : std::holds_alternative<double>(v)       ? "f"
                       : std::holds_alternative<bool>(v)         ? "b"
                       : std::holds_alternative<CellError>(v)    ? "e"
                                                                 : "d";
    return kind + ":" + cell_text_form(v);
  };
  // The sheet state prints as its underlying integer, and a missing freeze pane prints as "-".
  for (const auto& ws : wb.sheets()) {
    out += "sheet " + ws->name() + " state=" + std::to_string(static_cast<int>(ws->state)) +
           " pane=" + ws->freeze_panes.value_or("-") + "\n";
    // An absent optional width, and below an absent row height, prints as "-", so an unset value
    // stays distinct from any number.
    for (const auto& [c, info] : ws->columns()) {
      out += " col " + std::to_string(c) + " w=" + (info.width ? std::to_string(*info.width) : "-") +
             (info.hidden ? " hidden" : "") + "\n";
    }
    for (std::size_t r = 0; r < ws->rows().size(); ++r) {
      const Row& row = ws->rows()[r];
      out += " row " + std::to_string(r + 1) + " h=" + (row.height ? std::to_string(*row.height) : "-") +
             (row.hidden ? " hidden" : "") + " cells=" + std::to_string(row.cells.size()) + "\n";
      for (std::size_t c = 0; c < row.cells.size(); ++c) {
        const Cell& cell = row.cells[c];
        // When formula_texts is false, a present formula still prints as "[]", so its presence is
        // kept and only its text is dropped; an absent formula prints "-".
        out += "  " + std::to_string(c + 1) + " " + show(cell.value) +
               " f=" + (cell.formula ? "[" + (formula_texts ? std::string(*cell.formula) : "") + "]" : "-") +
               " s=" + std::to_string(cell.style) + "\n";
      }
    }
  }
  return out;
}

// For each reading, holds either its dumped model or the message of the exception it threw; the
// other string stays empty.
struct Readings {
  std::string scanned, parsed, scanned_error, parsed_error;
};

// Reads the same file twice in formulas_and_styles mode, changing only the scan_sheet_data limit,
// so any difference between the readings comes from the sheet-data path. Each read has its own try
// block, so one failing does not stop the other.
Readings read_both(const fs::path& path) {
  Readings out;
  ReaderLimits scan, parse;
  // Turning this off sends the sheet data through the XML parser; scan keeps the default limits.
  parse.scan_sheet_data = false;
  try {
    out.scanned = dump(read_workbook(path, ReadMode::formulas_and_styles, scan));
  } catch (const std::exception& e) {
    out.scanned_error = e.what();
  }
  try {
    out.parsed = dump(read_workbook(path, ReadMode::formulas_and_styles, parse));
  } catch (const std::exception& e) {
    out.parsed_error = e.what();
  }
  return out;
}

// The worksheet part of make_workbook.
std::string sheet_part(const std::string& sheet_body, const std::string& worksheet_attrs = "") {
  // The declaration names UTF-8 and the default namespace is the spreadsheet main one.
  // worksheet_attrs is pasted straight after the closing quote, so it must start with a space.
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<worksheet xmlns=\"") + k_main + "\"" +
         worksheet_attrs + ">" + sheet_body + "</worksheet>";
}

// A one-sheet workbook whose worksheet part is `part` as it is.
fs::path make_workbook_with_part(const std::string& part) {
  // The process id plus a per-process counter give each generated file its own name, so files made
  // within one run, or by separate processes, do not overwrite each other.
  static int counter = 0;
  fs::path path = fs::temp_directory_path() /
                  ("korvel_scan_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".xlsx");
  ZipWriter zip(path);
  // The package relationships point to xl/workbook.xml as the office document.
  zip.add("_rels/.rels", std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + k_pkg +
                             "\"><Relationship Id=\"rId1\" Type=\"" + k_rel +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // One sheet named S, linked through rId1 to the worksheet part in the workbook relationships
  // below.
  zip.add("xl/workbook.xml",
          std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") + k_main + "\" xmlns:r=\"" + k_rel +
              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>");
  zip.add("xl/_rels/workbook.xml.rels",
          std::string("<?xml version=\"1.0\"?><Relationships xmlns=\"") + k_pkg +
              "\"><Relationship Id=\"rId1\" Type=\"" + k_rel +
              "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + k_rel +
              "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + k_rel +
              "/styles\" Target=\"styles.xml\"/></Relationships>");
  // Three shared strings: index 0 is plain, index 1 holds an escaped ampersand, and index 2 is
  // built from two rich-text runs. Cases with t="s" pick among 0 to 2, so 99 is out of range.
  zip.add("xl/sharedStrings.xml", std::string("<?xml version=\"1.0\"?><sst xmlns=\"") + k_main +
                                      "\"><si><t>zero</t></si><si><t>one &amp; more</t></si>"
                                      "<si><r><t>rich </t></r><r><t>two</t></r></si></sst>");
  // Three cell formats: style 1 uses the bold font and style 2 also carries a number format id, so
  // cells with s="1" or s="2" go through style lookup.
  zip.add("xl/styles.xml",
          std::string("<?xml version=\"1.0\"?><styleSheet xmlns=\"") + k_main +
              "\"><fonts count=\"2\"><font><sz val=\"11\"/></font><font><b/><sz val=\"11\"/></font>"
              "</fonts><fills count=\"1\"><fill><patternFill patternType=\"none\"/></fill></fills>"
              "<borders count=\"1\"><border/></borders><cellXfs count=\"3\"><xf fontId=\"0\"/>"
              "<xf fontId=\"1\"/><xf numFmtId=\"14\" fontId=\"0\"/></cellXfs></styleSheet>");
  zip.add("xl/worksheets/sheet1.xml", part);
  // Called only after every part has been added, and before the path is returned to the caller.
  zip.finish();
  return path;
}

// A one-sheet workbook whose worksheet holds `sheet_body` inside <worksheet>.
fs::path make_workbook(const std::string& sheet_body, const std::string& worksheet_attrs = "") {
  return make_workbook_with_part(sheet_part(sheet_body, worksheet_attrs));
}

// One worksheet body, with a name used in messages and test names, and whether the scanner accepts
// the body on its own.
struct ShapeCase {
  const char* name;
  const char* body;
  bool scanned;  // whether the scanner reads it itself rather than leaving it to the parser
};

// Each entry runs through both Shapes tests. The first requires identical models and errors
// whatever scanned says, and the second checks scanned against a direct scan. A body the scanner
// accepts can still make both readings fail later, as the large-sheet test shows for shared string
// index 99.
const ShapeCase k_shapes[] = {
    {"plain",
     R"(<sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>12</v></c></row></sheetData>)", true},
    {"every value type",
     R"(<sheetData><row r="2" spans="1:9"><c r="A2" t="s" s="1"><v>1</v></c><c r="B2" t="str"><v>text</v></c>)"
     R"(<c r="C2" t="b"><v>1</v></c><c r="D2" t="e"><v>#N/A</v></c><c r="E2"><v>1.5</v></c>)"
     R"(<c r="F2" s="2"><v>45000</v></c><c r="G2" t="d"><v>2024-01-31T10:00:00</v></c><c r="H2" s="1"/>)"
     R"(<c r="I2" t="s"><v>2</v></c></row></sheetData>)",
     true},
    {"cells and rows without references",
     R"(<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c t="s"><v>0</v></c></row>)"
     R"(<row r="5"><c r="B5"><v>5</v></c><c><v>6</v></c></row></sheetData>)",
     true},
    {"prefixes, single quotes and spaces in tags",
     R"(<x:sheetData xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
     R"(<x:row r='1' ><x:c r = 'A1' t = 's' ><x:v>1</x:v ></x:c></x:row ></x:sheetData >)",
     true},
    {"entities in values and formulas",
     R"(<sheetData><row r="1"><c r="A1" t="str"><f>IF(B1=&quot;&quot;,&quot;&lt;none&gt;&quot;,B1)</f><v>&lt;none&gt;</v></c>)"
     R"(<c r="B1" t="str"><v>caf&#233; &#x263A;</v></c></row></sheetData>)",
     true},
    {"shared formulas",
     R"(<sheetData><row r="1"><c r="A1"><v>1</v></c><c r="B1"><f t="shared" ref="B1:B3" si="0">A1*2</f><v>2</v></c></row>)"
     R"(<row r="2"><c r="A2"><v>2</v></c><c r="B2"><f t="shared" si="0"/><v>4</v></c></row>)"
     R"(<row r="3"><c r="B3"><f t="shared" si="0"></f></c></row></sheetData>)",
     true},
    {"boolean formulas",
     R"(<sheetData><row r="1"><c r="A1"><f>TRUE()</f></c><c r="B1" t="b"><f>FALSE()</f><v>0</v></c></row></sheetData>)",
     true},
    {"inline strings with runs",
     R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><r><t>a</t></r><r><t xml:space="preserve"> b</t></r>)"
     R"(<rPh><t>x</t></rPh></is></c><c r="B1" t="inlineStr"><is><t>x_x0041_</t></is></c><c r="C1"><is><t>no</t></is></c></row></sheetData>)",
     true},
    {"row heights and hidden rows",
     R"(<sheetData><row r="1" ht="30" customHeight="1"><c r="A1"><v>1</v></c></row><row r="2" ht="12"/>)"
     R"(<row r="3" hidden="true"/><row r="4" customHeight="on" ht="20"/></sheetData>)",
     true},
    {"references of every valid form",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>&#x0000000041;&#66;&#x1F600;&apos;&quot;</v></c>)"
     R"(<c r="B1" t="str"><f>&quot;x&quot;&amp;&#x22;&#x22;</f><v>x</v></c></row></sheetData>)",
     true},
    {"tab and newline in a value",
     "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>a\tb\nc</v></c></row></sheetData>", true},
    {"valid text between rows", R"(<sheetData><row r="1"/>x&amp;y&#233;<row r="2"/></sheetData>)", true},
    {"whitespace-only and spaced values",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>  </v></c><c r="B1"><v> 7 </v></c><c r="C1" t="str"><v></v></c></row></sheetData>)",
     true},
    {"empty sheet data", R"(<sheetData/>)", true},
    {"sections around the data",
     R"(<sheetViews><sheetView workbookViewId="0"><pane ySplit="1" topLeftCell="A2" state="frozen"/></sheetView></sheetViews>)"
     R"(<cols><col min="1" max="2" width="30" customWidth="1"/></cols><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"
     R"(<mergeCells count="1"><mergeCell ref="A1:B1"/></mergeCells>)",
     true},
    {"two sheet data elements",
     R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><sheetData><row><c r="B1"><v>2</v></c></row></sheetData>)",
     true},
    // Shapes left to the XML parser.
    {"comment among rows",
     R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row><!-- note --><row r="2"/></sheetData>)", false},
    {"CDATA value", R"(<sheetData><row r="1"><c r="A1" t="str"><v><![CDATA[a<b]]></v></c></row></sheetData>)",
     false},
    {"carriage return in text",
     "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>a\r\nb</v></c></row></sheetData>", false},
    {"newline in an attribute", "<sheetData><row r=\"1\"><c r=\"A1\"\ns=\"1\"><v>1</v></c></row></sheetData>",
     true},
    {"tab inside an attribute value",
     "<sheetData><row r=\"1\"><c r=\"A1\" t=\"s\tr\"><v>1</v></c></row></sheetData>", false},
    {"unknown entity", R"(<sheetData><row r="1"><c r="A1" t="str"><v>&nbsp;</v></c></row></sheetData>)",
     false},
    {"CDATA holding an undefined entity",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v><![CDATA[&bogus;]]></v></c></row></sheetData>)", false},
    {"comment holding an undefined entity",
     R"(<sheetData><row r="1"/><!-- &bogus; --><row r="2"/></sheetData>)", false},
    // Text that XML refuses: both readings fail alike, naming the worksheet part.
    {"reference to U+0000",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>sa&#x0;les</v></c></row></sheetData>)", false},
    {"reference to a surrogate",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>&#xD800;</v></c></row></sheetData>)", false},
    {"reference beyond U+10FFFF",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>&#x110000;</v></c></row></sheetData>)", false},
    {"reference without its semicolon",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>&amp x</v></c></row></sheetData>)", false},
    {"malformed character reference",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>&#xZZ;</v></c></row></sheetData>)", false},
    {"undefined entity in a formula",
     R"(<sheetData><row r="1"><c r="A1"><f>&bogus;</f><v>1</v></c></row></sheetData>)", false},
    {"control character in a value",
     "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>a\x01</v></c></row></sheetData>", false},
    {"U+FFFF in a formula",
     "<sheetData><row r=\"1\"><c r=\"A1\"><f>\"\xEF\xBF\xBF\"</f></c></row></sheetData>", false},
    {"control character between cells",
     "<sheetData><row r=\"1\">\x02<c r=\"A1\"><v>1</v></c></row></sheetData>", false},
    {"control character in an attribute value",
     "<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\x03\"><v>1</v></c></row></sheetData>", false},
    {"undefined entity between rows", R"(<sheetData><row r="1"/>&bogus;<row r="2"/></sheetData>)", false},
    {"undefined entity in an inline string",
     R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>&bogus;</t></is></c></row></sheetData>)", false},
    {"undefined entity in the inline string of a number cell",
     R"(<sheetData><row r="1"><c r="A1"><is><t>&bogus;</t></is><v>1</v></c></row></sheetData>)", false},
    // The scanner takes the cell; reading its inline string finds the element and leaves the part to the
    // parser.
    {"element inside an inline string's text",
     R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>AB<b>x</b>CD</t></is></c></row></sheetData>)",
     true},
    {"element inside a formula", R"(<sheetData><row r="1"><c r="A1"><f>A1<b/>+1</f></c></row></sheetData>)",
     false},
    {"undefined entity after the data",
     R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"
     R"(<headerFooter><oddHeader>&bogus;</oddHeader></headerFooter>)",
     true},
    {"unknown element in a cell",
     R"(<sheetData><row r="1"><c r="A1"><extLst/><v>1</v></c></row></sheetData>)", false},
    {"unknown element in a row", R"(<sheetData><row r="1"><x/><c r="A1"><v>1</v></c></row></sheetData>)",
     false},
    {"nested element in a value",
     R"(<sheetData><row r="1"><c r="A1" t="str"><v>a<b/></v></c></row></sheetData>)", false},
    {"mismatched end tag", R"(<sheetData><row r="1"><c r="A1"><v>1</c></row></sheetData>)", false},
    {"comment before the data",
     R"(<!-- <sheetData><row r="1"><c r="A1"><v>9</v></c></row></sheetData> --><sheetData/>)", false},
    {"bad shared string index", R"(<sheetData><row r="1"><c r="A1" t="s"><v>99</v></c></row></sheetData>)",
     true},
    {"bad row number", R"(<sheetData><row r="0"><c r="A1"><v>1</v></c></row></sheetData>)", true},
    {"malformed after the data",
     R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><cols><col></cols>)", true},
};

// A value-parameterised fixture with no setup; each test gets its case through GetParam.
class Shapes : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(Shapes, ScannerAndParserReadTheSameModel) {
  const ShapeCase& c = GetParam();
  fs::path path = make_workbook(c.body);
  Readings r = read_both(path);
  // Removed before the checks, so a failing expectation never leaves the file in the temp
  // directory.
  fs::remove(path);
  EXPECT_EQ(r.scanned, r.parsed) << c.name;
  // Emptiness is compared first so that a failure prints both messages; the next check then
  // requires the two messages to be identical.
  EXPECT_EQ(r.scanned_error.empty(), r.parsed_error.empty())
      << c.name << ": " << r.scanned_error << " / " << r.parsed_error;
  EXPECT_EQ(r.scanned_error, r.parsed_error) << c.name;
}

// Calls the scanner directly on the body wrapped in a bare <worksheet> with no declaration or
// namespace, so only the body decides the result.
TEST_P(Shapes, ScannerTakesOnlyTheUsualShapes) {
  const ShapeCase& c = GetParam();
  // The sink ignores every row and cell; only whether the scan returns an end offset matters here.
  struct Counter final : SheetDataSink {
    void row(const RawRow&) override {}
    void cell(const RawCell&) override {}
  } sink;
  std::string xml = std::string("<worksheet>") + c.body + "</worksheet>";
  std::optional<SheetDataSpan> span = find_sheet_data(xml);
  // True only when a sheetData element was found and the scan then returned an offset; a case such
  // as "empty sheet data" needs both steps to succeed.
  const bool scanned = span && scan_sheet_data(xml, *span, sink).has_value();
  EXPECT_EQ(scanned, c.scanned) << c.name;
}

// Builds each test name by replacing every character that is not a letter or digit with '_', so
// "bad row number" becomes "bad_row_number". gtest accepts only such names, and the case names
// must stay distinct after the change.
INSTANTIATE_TEST_SUITE_P(Bodies, Shapes, ::testing::ValuesIn(k_shapes), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Text that XML refuses fails both readings with the parser's message: the part, the problem and
// its offset in the whole part (even when the scanner met it first, or in the text around the rows).
TEST(SheetDataScanner, RefusedTextFailsBothWaysNamingThePartAndOffset) {
  struct Case {
    const char* body;
    const char* problem;
    const char* at;  // the text at fault, first found in the part
  } cases[] = {
      {R"(<sheetData><row r="1"><c r="A1" t="str"><v>sa&#x0;les</v></c></row></sheetData>)",
       "character reference '&#x0;' to a character XML does not allow", "&#x0;"},
      {R"(<sheetData><row r="1"><c r="A1" t="str"><v>a<b/></v></c></row></sheetData>)",
       "element <b> inside the text of <v>", "<b/>"},
      {R"(<sheetData><row r="1"><c r="A1"><f>SUM(&bogus;)</f></c></row></sheetData>)",
       "undefined entity '&bogus;'", "&bogus;"},
      {R"(<sheetData><row r="1"><c r="A1" t="inlineStr"><is><r><t>AB<b>x</b>CD</t></r></is></c></row>)"
       R"(</sheetData>)",
       "element <b> inside the text of <t>", "<b>"},
      {"<sheetData><row r=\"1\"><c r=\"A1\" s=\"1\x03\"><v>1</v></c></row></sheetData>",
       "control character U+0003, which XML does not allow", "\x03"},
      {R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData>)"
       R"(<headerFooter><oddHeader>&amp</oddHeader></headerFooter>)",
       "reference '&amp' without its ';'", "&amp<"},
  };
  // Each body is wrapped with sheet_part here as well, so the offsets below are computed on
  // exactly the bytes that get read.
  for (const Case& c : cases) {
    const std::string part = sheet_part(c.body);
    fs::path path = make_workbook_with_part(part);
    Readings r = read_both(path);
    fs::remove(path);
    // part.find(c.at) gives the first occurrence in the whole part, counting the declaration and
    // the <worksheet> start tag. For the last case, "&amp<" matches only the unterminated
    // reference in the footer, after the sheet data.
    const std::string expected = "Invalid XML in 'xl/worksheets/sheet1.xml': " + std::string(c.problem) +
                                 " at offset " + std::to_string(part.find(c.at));
    EXPECT_EQ(r.parsed_error, expected) << c.body;
    EXPECT_EQ(r.scanned_error, expected) << c.body;
  }
}

// A worksheet in another encoding reads as its UTF-8 form, scanned or parsed.
TEST(SheetDataScanner, WorksheetsInOtherEncodingsReadAsInUtf8) {
  // The value holds one non-ASCII character written directly in UTF-8 and then as a character
  // reference, so a correct reading yields the same bytes twice.
  const std::string body =
      "<sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>caf\xC3\xA9 &#233;</v></c>"
      "<c r=\"B1\"><v>2</v></c></row></sheetData>";
  fs::path reference_path = make_workbook(body);
  Readings reference = read_both(reference_path);
  fs::remove(reference_path);
  // ASSERT stops the test if the UTF-8 reading itself fails, because it is the model that the
  // other encodings are compared with.
  ASSERT_EQ(reference.parsed_error, "");
  ASSERT_NE(reference.parsed.find("s:caf\xC3\xA9 \xC3\xA9"), std::string::npos) << reference.parsed;

  // Starts with the little-endian byte-order mark, then writes each code point of the UTF-8 part
  // as two bytes, low byte first. This covers only code points below 0x10000, which is all this
  // text uses.
  std::string utf16le = "\xFF\xFE";
  for (char32_t c : korvel::util::utf8_decode(sheet_part(body))) {
    utf16le += static_cast<char>(c & 0xFF);
    utf16le += static_cast<char>(c >> 8);
  }
  // The same worksheet in ISO-8859-1, with the non-ASCII character as a single byte and a
  // declaration naming that encoding.
  std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<worksheet xmlns=\"" + std::string(k_main) +
      "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"str\"><v>caf\xE9 &#233;</v></c><c r=\"B1\"><v>2</v></c>"
      "</row></sheetData></worksheet>";
  // Both readings of each encoded part must succeed and must equal the parsed UTF-8 reference
  // exactly.
  for (const std::string& part : {utf16le, latin1}) {
    fs::path path = make_workbook_with_part(part);
    Readings r = read_both(path);
    fs::remove(path);
    EXPECT_EQ(r.scanned_error, "");
    EXPECT_EQ(r.parsed_error, "");
    EXPECT_EQ(r.scanned, reference.parsed);
    EXPECT_EQ(r.parsed, reference.parsed);
  }
}

// Sheets of a few megabytes are scanned in two parts at once. Each case changes the rows of the
// second half in a way that part cannot read on its own, or must not be adopted.
TEST(SheetDataScanner, LargeSheetsReadInTwoPartsMatchTheParser) {
  // late_row builds the row for a number from 30001 to 60000. error is a substring that the error
  // must contain; the default empty string means no error is expected.
  struct LargeCase {
    const char* name;
    std::string (*late_row)(int r);  // the rows of the second half
    const char* error = "";          // part of the error both readings end in, if any
  };
  const LargeCase cases[] = {
      {"plain",
       [](int r) {
         return "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) +
                "\" t=\"s\"><v>1</v></c></row>";
       }},
      {"rows without numbers",
       [](int) { return std::string("<row><c t=\"s\"><v>2</v></c><c><v>3</v></c></row>"); }},
      {"shared formula from the first half",
       [](int r) {
         return "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) +
                "\"><f t=\"shared\" si=\"0\"/></c></row>";
       }},
      {"rows numbered before the first half's",
       [](int r) {
         // Row 30001 is numbered 15001 and row 60000 is numbered 45000, so every late row reuses a
         // number the first half already used.
         return "<row r=\"" + std::to_string(r - 15000) + "\"><c r=\"D" + std::to_string(r - 15000) +
                "\"><v>7</v></c></row>";
       }},
      {"bad value late",
       [](int r) {
         // Only row 45000 uses index 99, beyond the three shared strings, so the fault lies deep
         // in the second half.
         return "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>" + (r == 45000 ? "99" : "0") +
                "</v></c></row>";
       },
       "Invalid shared string index '99'"},
      {"comment late",
       [](int r) {
         // The comment sits right before the first late row, at the very start of the second half.
         return std::string(r == 30001 ? "<!-- x -->" : "") + "<row r=\"" + std::to_string(r) + "\"/>";
       }},
      {"undefined entity late",
       [](int r) {
         // Only row 45000 holds the undefined entity; every other late row holds plain text.
         return "<row r=\"" + std::to_string(r) + "\"><c t=\"str\"><v>" + (r == 45000 ? "&bogus;" : "x") +
                "</v></c></row>";
       },
       "undefined entity '&bogus;'"},
  };
  for (const LargeCase& c : cases) {
    std::string body = "<sheetData>";
    // Rows 1 to 30000 are the same in every case. Row 1's B cell starts shared formula 0 over
    // B1:B60000, which late rows may reuse.
    for (int r = 1; r <= 60000; ++r) {
      if (r <= 30000) {
        std::string ref = std::to_string(r);
        body += "<row r=\"" + ref + "\"><c r=\"A" + ref + "\" t=\"s\"><v>0</v></c><c r=\"B" + ref + "\">" +
                (r == 1 ? "<f t=\"shared\" ref=\"B1:B60000\" si=\"0\">A1&amp;\"x\"</f>" : "") + "<v>" + ref +
                "</v></c></row>";
      } else {
        body += c.late_row(r);
      }
    }
    body += "</sheetData>";
    // 2 << 20 is 2097152 bytes; the case fails if its body is not larger than that.
    ASSERT_GT(body.size(), std::size_t{2} << 20) << c.name;
    fs::path path = make_workbook(body);
    Readings r = read_both(path);
    fs::remove(path);
    EXPECT_EQ(r.scanned_error, r.parsed_error) << c.name;
    // find with an empty error returns 0, so this check passes for cases that expect no error; the
    // next line then requires that no error occurred at all.
    EXPECT_NE(r.parsed_error.find(c.error), std::string::npos) << c.name << ": " << r.parsed_error;
    EXPECT_EQ(r.parsed_error.empty(), *c.error == '\0') << c.name;
    EXPECT_TRUE(r.scanned == r.parsed) << c.name;  // (too long to print)
  }
}

// The fixture directory comes from the KORVEL_TEST_FIXTURES macro; these files are read in place
// and never removed.
TEST(SheetDataScanner, FixtureWorkbooksReadTheSameBothWays) {
  for (const char* name :
       {"handmade.xlsx", "libreoffice_basic.xlsx", "openpyxl_basic.xlsx", "solid_border.xlsx"}) {
    Readings r = read_both(fs::path(KORVEL_TEST_FIXTURES) / "xlsx_reader" / name);
    EXPECT_EQ(r.scanned_error, r.parsed_error) << name;
    // Fails when the scanned reading gives an empty dump without any error, so a fixture that
    // reads as nothing cannot pass by matching another empty reading.
    EXPECT_FALSE(r.scanned.empty() && r.scanned_error.empty()) << name;
    EXPECT_EQ(r.scanned, r.parsed) << name;
  }
}

// Sync reads formulas only as present: the same cells, values and styles, with empty texts.
TEST(SheetDataScanner, FormulaPresenceReadsTheSameCellsWithoutTexts) {
  // Every shape body plus three fixtures, each read once in the full mode and once in
  // formula_presence_and_styles mode.
  std::vector<fs::path> paths;
  for (const ShapeCase& c : k_shapes) paths.push_back(make_workbook(c.body));
  for (const char* name : {"handmade.xlsx", "libreoffice_basic.xlsx", "openpyxl_basic.xlsx"}) {
    paths.push_back(fs::path(KORVEL_TEST_FIXTURES) / "xlsx_reader" / name);
  }
  for (const fs::path& path : paths) {
    std::string full, presence;
    try {
      // The full reading dumps each formula as "[]", so it matches presence mode only if that mode
      // keeps every formula, with empty text, and reads everything else the same way.
      full = dump(read_workbook(path, ReadMode::formulas_and_styles), false);
    } catch (const std::exception& e) {
      // On failure the message becomes the compared text, so both modes must also fail with the
      // same message.
      full = e.what();
    }
    try {
      presence = dump(read_workbook(path, ReadMode::formula_presence_and_styles));
    } catch (const std::exception& e) {
      presence = e.what();
    }
    EXPECT_EQ(presence, full) << path;
    // Only generated files sit directly in the temp directory; the fixture files are left alone.
    if (path.parent_path() == fs::temp_directory_path()) fs::remove(path);
  }
}

// Checks the span and end offset the scanner reports for a prefixed sheetData that has an
// attribute and sits inside other markup.
TEST(SheetDataScanner, EndOffsetIsJustPastTheElement) {
  // Records each row's r and each cell's ref, value and formula text, writing "?" for an absent
  // attribute.
  struct Collect final : SheetDataSink {
    std::vector<std::string> seen;
    void row(const RawRow& r) override { seen.push_back("row " + std::string(r.r.value_or("?"))); }
    void cell(const RawCell& c) override {
      seen.push_back("cell " + std::string(c.ref.value_or("?")) + " v=" + std::string(c.v) +
                     " f=" + std::string(c.f_text));
    }
  } sink;
  std::string xml =
      R"(<w><x:sheetData a="1"><x:row r="3"><x:c r="B3"><x:f>1+1</x:f><x:v>2</x:v></x:c></x:row></x:sheetData><tail/></w>)";
  std::optional<SheetDataSpan> span = find_sheet_data(xml);
  ASSERT_TRUE(span);
  // The qualified name keeps its prefix exactly as written in the start tag.
  EXPECT_EQ(span->qname, "x:sheetData");
  std::optional<std::size_t> end = scan_sheet_data(xml, *span, sink);
  ASSERT_TRUE(end);
  // The returned offset points just past </x:sheetData>, so the remaining text starts at the
  // sibling <tail/>.
  EXPECT_EQ(xml.substr(*end), "<tail/></w>");
  // The sink receives the row before its cell, with the raw formula and value texts.
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"row 3", "cell B3 v=2 f=1+1"}));
}

}  // namespace
