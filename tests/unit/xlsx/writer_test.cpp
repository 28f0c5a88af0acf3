// The writer is checked through two readers: openpyxl from the test venv (independent) and our
// own reader, which sync uses on the same files. Raw package parts are looked at where the
// exact XML form matters.

#include "korvel/xlsx/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"
#include "korvel/xlsx/reader.hpp"
#include "korvel/xlsx/zip_archive.hpp"

namespace fs = std::filesystem;
using korvel::util::Json;
using namespace korvel::xlsx;

namespace {

// Interpreter of the test virtual environment that runs the openpyxl dump script; when it is
// absent, has_python() is false and the read-back fixture skips its tests.
const char* k_python = "/work/main/.venv-test/bin/python";

// Creates a fresh directory under /tmp for one test and removes it, with everything in it, when
// the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the XXXXXX in this writable array with a unique suffix and creates the
    // directory, so the array cannot be a string literal.
    char tmpl[] = "/tmp/korvel-writer-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Runs a shell command and returns everything it printed on standard output; pclose, as the
// deleter, closes the pipe when the function returns.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

// What openpyxl sees: {"sheets": [{name, state, columns, cells, ...}]}.
Json read_back(const fs::path& file) {
  // KORVEL_TEST_FIXTURES is the fixture directory; the script prints the workbook it reads as
  // JSON.
  std::string script = std::string(KORVEL_TEST_FIXTURES) + "/xlsx_writer/dump_workbook.py";
  // The file path is single-quoted for the shell, and 2>&1 merges standard error, so a Python
  // error ends up in the text that fails to parse.
  std::string out = run(std::string(k_python) + " " + script + " '" + file.string() + "' 2>&1");
  try {
    return korvel::util::parse_json(out);
  } catch (const std::exception&) {
    // The whole script output goes into the message, so a failed read shows openpyxl's own error.
    throw std::runtime_error("openpyxl could not read the workbook: " + out);
  }
}

// Finds a sheet in the dump by name; throws instead of returning null so a missing sheet fails the
// test with its name.
const Json& sheet_of(const Json& dump, std::string_view name) {
  for (const Json& s : dump.get("sheets")->as_array()) {
    if (s.get("name")->as_string() == name) return s;
  }
  throw std::runtime_error("no sheet " + std::string(name));
}

// Cells in the dump are keyed by reference such as "A1"; a missing cell throws with the whole
// sheet dumped, which shows what was written instead.
const Json& cell_of(const Json& sheet, std::string_view ref) {
  const Json* cells = sheet.get("cells");
  const Json* c = cells ? cells->get(ref) : nullptr;
  if (!c) throw std::runtime_error("no cell " + std::string(ref) + " in " + korvel::util::dump_json(sheet));
  return *c;
}

bool has_python() { return fs::exists(k_python); }

// A style that sets a font, a solid fill, four thin borders and centred alignment, so that every
// part of a style is written and read back.
CellStyle header_style() {
  CellStyle s;
  s.font.name = "Calibri";
  s.font.size = 11;
  s.font.bold = true;
  // Theme colour 1 reads back through openpyxl as "theme1".
  s.font.color = Color::from_theme(1);
  s.fill.pattern_type = "solid";
  s.fill.fg_color = Color::from_rgb("FFEFEFEF");
  s.fill.bg_color = Color::from_rgb("FFEFEFEF");
  // The same thin style and colour go on all four sides; only the left side is compared after
  // reading back.
  for (BorderSide* side : {&s.border.left, &s.border.right, &s.border.top, &s.border.bottom}) {
    side->style = "thin";
    side->color = Color::from_rgb("FFD9D9D9");
  }
  s.alignment.horizontal = "center";
  s.alignment.vertical = "center";
  return s;
}

}  // namespace

// Every test in this fixture reads its file through openpyxl and is skipped when the test
// interpreter is missing.
class WriterReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_python()) GTEST_SKIP() << "test venv missing";
  }
  TempDir dir;
};

// Sheets are written in the order they were added, and openpyxl must list them in that order.
TEST_F(WriterReadBack, WidthsPanesStatesAndOrderReadBackExactly) {
  Workbook wb;
  Worksheet& tables = wb.add_sheet("tables");
  Worksheet& legend = wb.add_sheet("tech.schemaLegend");
  Worksheet& refs = wb.add_sheet("tech.ref");
  tables.default_column_width = 12.63;
  // column(n) is 1-based, so 2 is column B; a column whose width and hidden flag are never set
  // does not appear in the dump at all.
  tables.column(2).width = 38;
  tables.column(4).width = 100;
  tables.column(5).width = 12.63;
  // Column F has only hidden set, with no width of its own; both readers report it with width 13.
  tables.column(6).hidden = true;
  tables.freeze_panes = "C2";
  tables.row_at(3).height = 30;
  tables.at(1, 1).value = std::string("Schema");
  legend.state = SheetState::hidden;
  legend.at(1, 1).value = std::string("Color");
  refs.default_column_width = 12.63;
  refs.at(1, 1).value = std::string("TableSchema");

  fs::path file = dir.path() / "out.xlsx";
  save_workbook(wb, file);
  Json dump = read_back(file);

  std::vector<std::string> names;
  for (const Json& s : dump.get("sheets")->as_array()) names.push_back(s.get("name")->as_string());
  // The list is built in file order, so a writer that sorted sheets by name would fail here.
  EXPECT_EQ(names, (std::vector<std::string>{"tables", "tech.schemaLegend", "tech.ref"}));

  const Json& t = sheet_of(dump, "tables");
  EXPECT_EQ(t.get("default_column_width")->as_double(), 12.63);
  const Json& cols = *t.get("columns");
  struct Case {
    const char* letter;
    double width;
    bool hidden;
  };
  for (const Case& c :
       {Case{"B", 38, false}, Case{"D", 100, false}, Case{"E", 12.63, false}, Case{"F", 13, true}}) {
    SCOPED_TRACE(c.letter);
    ASSERT_NE(cols.get(c.letter), nullptr);
    EXPECT_EQ(cols.get(c.letter)->get("width")->as_double(), c.width);
    EXPECT_EQ(cols.get(c.letter)->get("hidden")->as_bool(), c.hidden);
  }
  // Column A was never touched, so the writer must write no column entry for it.
  EXPECT_EQ(cols.get("A"), nullptr);
  EXPECT_EQ(t.get("freeze_panes")->as_string(), "C2");
  // openpyxl keys row heights by the row number as text, so row_at(3) shows up under "3".
  EXPECT_EQ(t.get("row_heights")->get("3")->as_double(), 30);
  EXPECT_EQ(t.get("state")->as_string(), "visible");
  EXPECT_EQ(sheet_of(dump, "tech.schemaLegend").get("state")->as_string(), "hidden");
  EXPECT_EQ(sheet_of(dump, "tech.ref").get("default_column_width")->as_double(), 12.63);
}

TEST_F(WriterReadBack, ValuesFormulasAndCachedResults) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("tables");
  // Texts that look like formulas stay texts.
  const char* texts[] = {"=X", "+1", "-2", "@sum", "=IF(A1,1,2)"};
  for (int i = 0; i < 5; ++i) ws.at(1, i + 1).value = std::string(texts[i]);
  ws.at(2, 1).value = std::int64_t{42};
  ws.at(2, 2).value = 2.5;
  ws.at(2, 3).value = true;
  // 9007199254740993 is 2^53 + 1, the first integer a double cannot hold, so the writer stores it
  // as text to keep every digit.
  ws.at(2, 4).value = std::int64_t{9007199254740993LL};  // beyond exact doubles: kept as text
  ws.at(2, 5).value = std::string("Пользователи");
  const std::string qualified_3 = R"(IF(AND($B3<>"",$A3<>""),$A3&"."&$B3,""))";
  const std::string qualified_2 = R"(IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,""))";
  // A formula with no value set has no cached result; the writer must not invent one.
  ws.at(3, 1).formula = qualified_3;
  ws.at(3, 2).formula = qualified_2;
  ws.at(3, 2).value = std::string("sales.orders");
  ws.at(3, 3).formula = "1+1";
  ws.at(3, 3).value = std::int64_t{2};

  fs::path file = dir.path() / "v.xlsx";
  save_workbook(wb, file);
  const Json dump = read_back(file);
  const Json& s = sheet_of(dump, "tables");

  for (int i = 0; i < 5; ++i) {
    const Json& c = cell_of(s, cell_ref(1, i + 1));
    EXPECT_EQ(c.get("value")->as_string(), texts[i]);
    // openpyxl's data type "s" means a string, so none of the formula-like texts was written as a
    // formula.
    EXPECT_EQ(c.get("type")->as_string(), "s");
  }
  EXPECT_EQ(cell_of(s, "A2").get("value")->as_int(), 42);
  EXPECT_EQ(cell_of(s, "B2").get("value")->as_double(), 2.5);
  EXPECT_EQ(cell_of(s, "C2").get("value")->as_bool(), true);
  EXPECT_EQ(cell_of(s, "D2").get("value")->as_string(), "9007199254740993");
  EXPECT_EQ(cell_of(s, "E2").get("value")->as_string(), "Пользователи");

  // openpyxl gives a formula as its text with a leading "=", which the workbook model stores
  // without it.
  EXPECT_EQ(cell_of(s, "A3").get("value")->as_string(), "=" + qualified_3);
  // No stale 0: an empty cached text (openpyxl reads it as "" or None).
  const Json* a3 = cell_of(s, "A3").get("cached");
  EXPECT_TRUE(a3->is_null() || a3->as_string().empty()) << korvel::util::dump_json(*a3);
  EXPECT_EQ(cell_of(s, "B3").get("value")->as_string(), "=" + qualified_2);
  // A formula given a text value keeps that text as its cached result.
  EXPECT_EQ(cell_of(s, "B3").get("cached")->as_string(), "sales.orders");
  EXPECT_EQ(cell_of(s, "C3").get("cached")->as_int(), 2);
}

TEST_F(WriterReadBack, StylesValidationsAndConditionalFormats) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("columns");
  CellStyle header = header_style();
  ws.at(1, 1).value = std::string("QualifiedTable");
  // intern_style returns the id that the cell's style field holds; B1's style below is a copy of
  // this one with only the font colour changed.
  ws.at(1, 1).style = wb.intern_style(header);
  CellStyle required = header;
  required.font.color = Color::from_rgb("FFC00000");
  ws.at(1, 2).value = std::string("Column");
  ws.at(1, 2).style = wb.intern_style(required);
  CellStyle data;
  data.font.name = "Arial";
  data.font.size = 10;
  data.font.italic = true;
  data.font.underline = "single";
  data.font.color = Color::from_rgb("FF000000");
  data.alignment.wrap_text = true;
  data.alignment.text_rotation = 45;
  // A cell with a style but no value must still be written, or the style would be lost; A2's style
  // is read below.
  ws.at(2, 1).style = wb.intern_style(data);  // styled, no value

  DataValidation google;
  google.sqref = "C2:C300";
  google.formula1 = "tech.ref!$C$2:$C$5000";
  google.show_error = false;
  // The second validation starts as a copy of the first and overrides its range, source, blank
  // handling and error settings.
  DataValidation yandex = google;
  yandex.sqref = "E2:E300";
  // A sheet name in quotes must reach the file as it stands, quotes included.
  yandex.formula1 = "'tech.ref'!$B$2:$B$3";
  yandex.allow_blank = false;
  yandex.error_style = "warning";
  yandex.show_error = true;
  ws.data_validations = {google, yandex};

  ConditionalFormat cf;
  cf.sqref = "A2:M300";
  cf.formula = R"($M2="S01")";
  Fill fill;
  fill.pattern_type = "solid";
  // Both colours are set to the same pink; openpyxl then reports a single colour for the rule's
  // fill.
  fill.fg_color = fill.bg_color = Color::from_rgb("FFFFB6C1");
  cf.style.fill = fill;
  ws.conditional_formats = {cf};

  fs::path file = dir.path() / "s.xlsx";
  save_workbook(wb, file);
  const Json dump = read_back(file);
  const Json& s = sheet_of(dump, "columns");

  const Json& a1 = *cell_of(s, "A1").get("style");
  // The dump lists font fields in a fixed order that ends with the colour, which is why B1 reads
  // index 6 to check only the changed colour.
  EXPECT_EQ(korvel::util::dump_json(*a1.get("font")),
            R"(["Calibri", 11.0, true, false, null, false, "theme1"])");
  EXPECT_EQ(korvel::util::dump_json(*a1.get("fill")), R"(["solid", "FFEFEFEF", "FFEFEFEF"])");
  EXPECT_EQ(korvel::util::dump_json(a1.get("border")->as_array()[0]), R"(["thin", "FFD9D9D9"])");
  // Alignment is written as horizontal, vertical, wrap and rotation; the header sets neither wrap
  // nor rotation, so they read as false and 0.
  EXPECT_EQ(korvel::util::dump_json(*a1.get("alignment")), R"(["center", "center", false, 0])");
  const Json& b1 = *cell_of(s, "B1").get("style");
  EXPECT_EQ(b1.get("font")->as_array()[6].as_string(), "FFC00000");
  const Json& a2 = *cell_of(s, "A2").get("style");
  EXPECT_EQ(korvel::util::dump_json(*a2.get("font")),
            R"(["Arial", 10.0, false, true, "single", false, "FF000000"])");
  EXPECT_EQ(korvel::util::dump_json(*a2.get("alignment")), R"([null, null, true, 45])");

  const auto& dvs = s.get("validations")->as_array();
  ASSERT_EQ(dvs.size(), 2u);
  EXPECT_EQ(
      korvel::util::dump_json(dvs[0]),
      R"({"sqref": "C2:C300", "formula1": "tech.ref!$C$2:$C$5000", "allow_blank": true, "error_style": null, "show_error": false})");
  EXPECT_EQ(
      korvel::util::dump_json(dvs[1]),
      R"({"sqref": "E2:E300", "formula1": "'tech.ref'!$B$2:$B$3", "allow_blank": false, "error_style": "warning", "show_error": true})");

  const auto& cfs = s.get("conditional_formats")->as_array();
  ASSERT_EQ(cfs.size(), 1u);
  EXPECT_EQ(cfs[0].get("sqref")->as_string(), "A2:M300");
  // The formula comes back as a list holding one formula; the inner quotes are JSON-escaped.
  EXPECT_EQ(korvel::util::dump_json(*cfs[0].get("formula")), R"(["$M2=\"S01\""])");
  EXPECT_EQ(cfs[0].get("fill")->as_string(), "FFFFB6C1");
}

// A save that fails must keep the old file as it was and leave nothing else in the directory;
// three different failures are checked.
TEST(Writer, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  fs::path file = dir.path() / "keep.xlsx";
  // The target starts with known contents, so a partial write or a truncation on failure would
  // show.
  korvel::util::write_file(file, "previous");
  Workbook wb;
  Worksheet& ws = wb.add_sheet("notes");
  // One character over k_max_cell_text_length is enough to make the save fail.
  ws.at(1, 1).value = std::string(k_max_cell_text_length + 1, 'x');
  EXPECT_THROW(save_workbook(wb, file), WorkbookWriteError);
  EXPECT_EQ(korvel::util::read_file(file), "previous");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  Workbook bad_name;
  // A colon is not allowed in a sheet name, so saving fails before anything is written.
  bad_name.add_sheet("a:b");
  EXPECT_THROW(save_workbook(bad_name, file), WorkbookWriteError);
  EXPECT_EQ(korvel::util::read_file(file), "previous");

  Workbook too_many_rows;
  // Row 1048577 is one past the last row of the format (1048576), so the save fails.
  too_many_rows.add_sheet("rows").at(1048577, 1).value = std::string("x");
  EXPECT_THROW(save_workbook(too_many_rows, file), WorkbookWriteError);
  EXPECT_EQ(korvel::util::read_file(file), "previous");
  // After three failed saves the directory still holds only keep.xlsx.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// ---- read back by our own reader ------------------------------------------------------------

namespace {

// Reads one part of the saved package by its path in the archive, for tests that check the exact
// XML the writer produced.
std::string part_of(const fs::path& file, const std::string& name) {
  ZipArchive zip = ZipArchive::open(file);
  std::optional<std::string> data = zip.read(name);
  if (!data) throw std::runtime_error("no part " + name);
  return *data;
}

// Saves `wb` as `file` and reads it back with our reader.
Workbook save_and_read(const Workbook& wb, const fs::path& file) {
  save_workbook(wb, file);
  return read_workbook(file);
}

// Cell values of column `column`, rows 1..count, as our reader gives them (std::nullopt: no cell).
std::vector<std::optional<CellValue>> column_values(const Worksheet& ws, int column, std::size_t count) {
  std::vector<std::optional<CellValue>> out;
  for (std::size_t r = 1; r <= count; ++r) {
    const Cell* c = ws.find(static_cast<int>(r), column);
    out.push_back(c ? std::optional<CellValue>(c->value) : std::nullopt);
  }
  return out;
}

// parse_cell_ref turns "B3" into row 3 and column 2; the result is used without checking, so each
// reference must be well formed.
const Cell& cell_at(const Worksheet& ws, const std::string& ref) {
  auto rc = parse_cell_ref(ref);
  const Cell* c = ws.find(rc->first, rc->second);
  if (!c) throw std::runtime_error("no cell " + ref);
  return *c;
}

}  // namespace

TEST(WriterOwnReader, TextsRoundTripWithControlCharactersAndEscapeLookalikes) {
  // The NUL case is built with an explicit length of 10 so that the text is not cut at the
  // embedded zero byte.
  const std::string texts[] = {
      std::string("bell\x07 and unit\x1f separator"),
      std::string("nul\0inside", 10),
      "vertical\vtab and form\ffeed",
      "carriage\r\nreturn kept",
      "tab\tand\nnewline",
      "literal _x0041_ stays",  // would decode to "A" unescaped
      "_x005F_ already escaped form",
      "partial _x41_ and _x and _",
      "  leading and trailing  ",
      "\n",
      "markup <b>&amp;</b> \"quoted\" 'single'",
      "noncharacters \xEF\xBF\xBE and \xEF\xBF\xBF, and \xEF\xBD\x81 (a fullwidth letter)",
      "Пользователи и 表",
  };
  Workbook wb;
  Worksheet& ws = wb.add_sheet("texts");
  // One text per row in column A, from row 1 down, so the reader's column matches the array's
  // order.
  for (std::size_t i = 0; i < std::size(texts); ++i) ws.at(static_cast<int>(i + 1), 1).value = texts[i];
  TempDir dir;
  fs::path file = dir.path() / "t.xlsx";
  Workbook back = save_and_read(wb, file);
  std::vector<std::optional<CellValue>> expected;
  for (const std::string& t : texts) expected.emplace_back(t);
  // Each text must come back byte for byte, control characters, surrounding spaces and the lone
  // newline included.
  EXPECT_EQ(column_values(*back.sheet("texts"), 1, std::size(texts)), expected);
  // Every text is a shared string, escaped where XML or a reader would change it.
  std::string strings = part_of(file, "xl/sharedStrings.xml");
  // All 13 texts are different, so the shared string table must have 13 unique entries.
  EXPECT_NE(strings.find("uniqueCount=\"13\""), std::string::npos);
  // The bell character cannot appear raw in XML, so it is written in the spreadsheet's _x0007_
  // escape form.
  EXPECT_NE(strings.find("_x0007_"), std::string::npos);
  // The underscore of the literal "_x0041_" is itself escaped as _x005F_, so a reader does not
  // decode it to "A".
  EXPECT_NE(strings.find("_x005F_x0041_"), std::string::npos);
}

TEST(WriterOwnReader, RepeatedTextsShareOneEntry) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("r");
  // Ten text cells hold only three different texts: sales.orders, hr.staff and id.
  const char* column_a[] = {"sales.orders", "sales.orders", "hr.staff", "sales.orders", "hr.staff"};
  const char* column_b[] = {"hr.staff", "id", "id", "id", "sales.orders"};
  for (int r = 0; r < 5; ++r) {
    ws.at(r + 1, 1).value = std::string(column_a[r]);
    ws.at(r + 1, 2).value = std::string(column_b[r]);
  }
  TempDir dir;
  fs::path file = dir.path() / "r.xlsx";
  Workbook back = save_and_read(wb, file);
  std::string strings = part_of(file, "xl/sharedStrings.xml");
  // count counts every use of a shared string and uniqueCount the distinct entries, hence 10 and
  // 3.
  EXPECT_NE(strings.find("count=\"10\" uniqueCount=\"3\""), std::string::npos) << strings;
  for (int r = 0; r < 5; ++r) {
    EXPECT_EQ(back.sheet("r")->find(r + 1, 1)->value, CellValue(std::string(column_a[r])));
    EXPECT_EQ(back.sheet("r")->find(r + 1, 2)->value, CellValue(std::string(column_b[r])));
  }
}

TEST(WriterOwnReader, NumbersBooleansAndTextForms) {
  struct Case {
    CellValue value;
    CellValue expected;  // what our reader gives back
  };
  // 0.1 + 0.2 is not exactly 0.3, which checks that the writer keeps every digit a double needs to
  // read back exactly.
  const double tenth_sum = 0.1 + 0.2;
  const Case cases[] = {
      {std::int64_t{42}, std::int64_t{42}},
      {std::int64_t{-7}, std::int64_t{-7}},
      {std::int64_t{9007199254740992LL}, std::int64_t{9007199254740992LL}},
      {std::int64_t{9007199254740993LL}, std::string("9007199254740993")},  // beyond exact doubles
      {2.5, 2.5},
      {7.0, 7.0},  // a whole float stays a float
      {tenth_sum, tenth_sum},
      {1e-05, 1e-05},
      {1e+16, 1e+16},
      {-1.5e-300, -1.5e-300},
      {std::numeric_limits<double>::infinity(), std::string("inf")},
      {true, true},
      {false, false},
      {DateTime{2024, 1, 5, 13, 30, 15, 0, true}, std::string("2024-01-05 13:30:15")},
      {DateTime{2024, 1, 5}, std::string("2024-01-05")},
      {CellError{"#N/A"}, std::string("#N/A")},
  };
  Workbook wb;
  Worksheet& ws = wb.add_sheet("numbers");
  // Case i goes to row i + 1 of column B, which is why the 0.1 + 0.2 case is cell B7 and 1e-05 is
  // B8.
  for (std::size_t i = 0; i < std::size(cases); ++i) ws.at(static_cast<int>(i + 1), 2).value = cases[i].value;
  TempDir dir;
  fs::path file = dir.path() / "n.xlsx";
  Workbook back = save_and_read(wb, file);
  std::vector<std::optional<CellValue>> got = column_values(*back.sheet("numbers"), 2, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value());
    EXPECT_EQ(*got[i], cases[i].expected) << cell_text_form(*got[i]);
  }
  std::string sheet = part_of(file, "xl/worksheets/sheet1.xml");
  // The shortest text that reads back as the same double, 0.30000000000000004, with no type or
  // style attribute on the cell.
  EXPECT_NE(sheet.find("<c r=\"B7\"><v>0.30000000000000004</v></c>"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find("<c r=\"B8\"><v>1e-05</v></c>"), std::string::npos);
}

TEST(WriterOwnReader, FormulasKeepTheirCachedResultOrAnEmptyText) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("f");
  // The formula holds XML-special characters and a lookalike of the _x0041_ escape; both must come
  // back unchanged.
  ws.at(1, 1).formula = R"(IF(A2<>"",A2&"_x0041_",""))";  // markup and an escape lookalike
  ws.at(1, 2).formula = "1+1";
  ws.at(1, 2).value = std::int64_t{2};
  ws.at(1, 3).formula = "A1";
  ws.at(1, 3).value = std::string("sales.orders");
  ws.at(1, 4).formula = "1=1";
  ws.at(1, 4).value = true;
  ws.at(1, 5).formula = "0.5*3";
  ws.at(1, 5).value = 1.5;
  // A text that starts with "=" but is set as a value, not as a formula, must come back as plain
  // text with no formula.
  ws.at(2, 1).value = std::string("=NOT_A_FORMULA()");
  TempDir dir;
  fs::path file = dir.path() / "f.xlsx";
  Workbook back = save_and_read(wb, file);

  std::string sheet = part_of(file, "xl/worksheets/sheet1.xml");
  // A formula with no value gets the "str" type and an empty cached value, and its <f> text is
  // only XML-escaped, with no _x005F_ escape added.
  EXPECT_NE(sheet.find(R"(<c r="A1" t="str"><f>IF(A2&lt;&gt;"",A2&amp;"_x0041_","")</f><v></v></c>)"),
            std::string::npos)
      << sheet;

  const Worksheet& rs = *back.sheet("f");
  struct Case {
    const char* ref;
    std::optional<std::string> formula;
    CellValue value;
  };
  const Case cases[] = {
      {"A1", R"(IF(A2<>"",A2&"_x0041_",""))", std::string()},  // never a stale 0
      {"B1", "1+1", std::int64_t{2}},
      {"C1", "A1", std::string("sales.orders")},
      {"D1", "1=1", true},
      {"E1", "0.5*3", 1.5},
      {"A2", std::nullopt, std::string("=NOT_A_FORMULA()")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Cell& cell = cell_at(rs, c.ref);
    EXPECT_EQ(cell.formula, c.formula);
    EXPECT_EQ(cell.value, c.value) << cell_text_form(cell.value);
  }
}

TEST(WriterOwnReader, LayoutStylesAndStatesReadBack) {
  Workbook wb;
  // The sheet name holds XML-special characters, which must be escaped in the file and restored
  // when read.
  Worksheet& first = wb.add_sheet("R&D <x> \"q\"");
  Worksheet& hidden = wb.add_sheet("hidden");
  Worksheet& active = wb.add_sheet("active");
  first.default_column_width = 12.63;
  first.column(1).width = 38;
  first.column(2).width = 12.63;
  // A width of 0.5 must come back as it was set and not be rounded.
  first.column(3).width = 0.5;
  first.column(4).hidden = true;
  // Column 16384 is the last column the format allows.
  first.column(16384).width = 9;
  first.freeze_panes = "B3";
  first.row_at(2).height = 30;
  first.row_at(5).height = 12.75;
  first.at(1, 1).value = std::string("x");
  hidden.state = SheetState::hidden;
  active.freeze_panes = "A2";
  // active_sheet is 0-based, so 2 selects the third sheet; tabSelected must appear in sheet3.xml
  // and not in sheet1.xml.
  wb.active_sheet = 2;

  CellStyle s;
  s.font.name = "Arial";
  s.font.size = 10.5;
  s.font.bold = true;
  s.font.underline = "double";
  // A theme colour with a tint of -0.25, so a colour's tint must survive the round trip as well as
  // its index.
  s.font.color = Color::from_theme(4, -0.25);
  s.fill.pattern_type = "lightGrid";
  s.fill.fg_color = Color::from_rgb("FF112233");
  s.fill.bg_color = Color::from_rgb("FF445566");
  s.border.bottom.style = "mediumDashDot";
  s.border.bottom.color = Color::from_theme(1);
  s.alignment.horizontal = "right";
  s.alignment.vertical = "top";
  s.alignment.wrap_text = true;
  s.alignment.text_rotation = 135;
  // The number format contains quotes, which must be escaped in styles.xml and restored when read.
  s.number_format = "0.000\" kg\"";
  first.at(3, 2).value = 1.25;
  first.at(3, 2).style = wb.intern_style(s);
  CellStyle percent;
  percent.number_format = "0.00%";
  first.at(3, 3).value = 0.5;
  first.at(3, 3).style = wb.intern_style(percent);

  TempDir dir;
  fs::path file = dir.path() / "l.xlsx";
  Workbook back = save_and_read(wb, file);

  EXPECT_EQ(back.sheet_names(), (std::vector<std::string>{"R&D <x> \"q\"", "hidden", "active"}));
  EXPECT_EQ(back.active_sheet, 2u);
  EXPECT_EQ(back.sheet("hidden")->state, SheetState::hidden);
  const Worksheet& rs = *back.sheet("R&D <x> \"q\"");
  EXPECT_EQ(rs.default_column_width, 12.63);
  struct WidthCase {
    int column;
    std::optional<double> width;
    bool hidden;
  };
  for (const WidthCase& c : {WidthCase{1, 38, false}, WidthCase{2, 12.63, false}, WidthCase{3, 0.5, false},
                             WidthCase{4, 13, true}, WidthCase{16384, 9, false}}) {
    SCOPED_TRACE(c.column);
    // Column 4 has only hidden set and reads back with width 13, as it does through openpyxl.
    ASSERT_TRUE(rs.columns().count(c.column));
    EXPECT_EQ(rs.columns().at(c.column).width, c.width);
    EXPECT_EQ(rs.columns().at(c.column).hidden, c.hidden);
  }
  EXPECT_EQ(rs.freeze_panes, "B3");
  EXPECT_EQ(back.sheet("active")->freeze_panes, "A2");
  // rows() is read here with keys one below the numbers given to row_at: row 2's height is found
  // at 1 and row 5's at 4.
  EXPECT_EQ(rs.rows().at(1).height, 30);
  EXPECT_EQ(rs.rows().at(4).height, 12.75);

  const CellStyle& got = back.cell_style(cell_at(rs, "B3"));
  // The whole style must come back equal, fields not set in s included.
  EXPECT_EQ(got, s);
  EXPECT_EQ(back.cell_style(cell_at(rs, "C3")).number_format, "0.00%");

  std::string sheet = part_of(file, "xl/worksheets/sheet1.xml");
  // A width is written as its shortest decimal form, 38 and 12.63, with customWidth set.
  EXPECT_NE(sheet.find(R"(<col min="1" max="1" width="38" customWidth="1"/>)"), std::string::npos) << sheet;
  EXPECT_NE(sheet.find(R"(<col min="2" max="2" width="12.63" customWidth="1"/>)"), std::string::npos);
  EXPECT_NE(part_of(file, "xl/worksheets/sheet3.xml").find("tabSelected=\"1\""), std::string::npos);
  EXPECT_EQ(sheet.find("tabSelected"), std::string::npos);
}

// Every part is parsed with pugixml, which would fail on a raw control character or a badly
// escaped attribute.
TEST(WriterOwnReader, EveryPartIsWellFormedXml) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("a");
  // A raw 0x01 byte in a text must be escaped, or sharedStrings.xml would not be well-formed.
  ws.at(1, 1).value = std::string("x\x01y");
  DataValidation dv;
  dv.sqref = "$A$2:$A$9 C2";
  dv.formula1 = "\"a & b,<c>\"";
  dv.prompt = "line one\nline two";
  dv.error_style = "information";
  ws.data_validations.push_back(dv);
  ConditionalFormat cf;
  cf.sqref = "A2:B9";
  cf.formula = "$A2<>\"\"";
  Fill fill;
  fill.pattern_type = "solid";
  fill.fg_color = Color::from_rgb("FFFF0000");
  cf.style.fill = fill;
  ws.conditional_formats.push_back(cf);
  wb.add_sheet("b").state = SheetState::very_hidden;
  TempDir dir;
  fs::path file = dir.path() / "x.xlsx";
  save_workbook(wb, file);

  ZipArchive zip = ZipArchive::open(file);
  std::vector<std::string> names = zip.names();
  // The package parts must be in exactly this order, with sharedStrings.xml last.
  EXPECT_EQ(names,
            (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "docProps/app.xml",
                                      "docProps/core.xml", "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                      "xl/styles.xml", "xl/theme/theme1.xml", "xl/worksheets/sheet1.xml",
                                      "xl/worksheets/sheet2.xml", "xl/sharedStrings.xml"}));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string data = *zip.read(name);
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(data.data(), data.size());
    EXPECT_TRUE(result) << result.description() << " at " << result.offset;
  }
  std::string sheet = *zip.read("xl/worksheets/sheet1.xml");
  // The writer removes the dollar signs from the validation range, and escapes "&", "<" and ">" in
  // the formula.
  EXPECT_NE(sheet.find(R"(sqref="A2:A9 C2"><formula1>"a &amp; b,&lt;c&gt;"</formula1>)"), std::string::npos)
      << sheet;
  // A newline inside an attribute is written as &#10;, because a parser would turn a raw newline
  // in an attribute into a space.
  EXPECT_NE(sheet.find(R"(prompt="line one&#10;line two")"), std::string::npos);
  EXPECT_NE(
      sheet.find(R"(<cfRule type="expression" dxfId="0" priority="1"><formula>$A2&lt;&gt;""</formula>)"),
      std::string::npos);
  std::string styles = *zip.read("xl/styles.xml");
  // The conditional format's solid fill is written with its foreground colour as bgColor and with
  // no patternType attribute.
  EXPECT_NE(
      styles.find(
          R"(<dxfs count="1"><dxf><fill><patternFill><bgColor rgb="FFFF0000"/></patternFill></fill></dxf></dxfs>)"),
      std::string::npos)
      << styles;
  EXPECT_NE(
      zip.read("xl/workbook.xml")->find(R"(<sheet name="b" sheetId="2" state="veryHidden" r:id="rId2"/>)"),
      std::string::npos);
}

TEST(Writer, RejectsInvalidSheetNames) {
  TempDir dir;
  // Rejected names: empty, one with "/", one with square brackets, one in single quotes, 32
  // characters, and "dup", which clashes with "Dup" because sheet names are compared without
  // regard to case.
  const std::string names[] = {"", "a/b", "[x]", "'quoted'", std::string(32, 'n'), "dup"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Workbook wb;
    if (name == "dup") wb.add_sheet("Dup");
    wb.add_sheet(name);
    EXPECT_THROW(save_workbook(wb, dir.path() / "n.xlsx"), WorkbookWriteError);
    // A rejected name must leave no file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "n.xlsx"));
  }
  Workbook ok;
  // 31 characters is the longest accepted name, and non-ASCII names are accepted.
  ok.add_sheet(std::string(31, 'n'));
  ok.add_sheet("Имя листа");
  EXPECT_NO_THROW(save_workbook(ok, dir.path() / "n.xlsx"));
}
