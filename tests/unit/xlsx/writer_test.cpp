// The writer is checked through an independent reader: openpyxl from the test venv reads each
// saved workbook back and prints what it sees.

#include "korvel/xlsx/writer.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "korvel/util/files.hpp"
#include "korvel/util/json.hpp"

namespace fs = std::filesystem;
using korvel::util::Json;
using namespace korvel::xlsx;

namespace {

const char* k_python = "/work/main/.venv-test/bin/python";

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/korvel-writer-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(m_path); }
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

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
  std::string script = std::string(KORVEL_TEST_FIXTURES) + "/xlsx_writer/dump_workbook.py";
  std::string out = run(std::string(k_python) + " " + script + " '" + file.string() + "' 2>&1");
  try {
    return korvel::util::parse_json(out);
  } catch (const std::exception&) {
    throw std::runtime_error("openpyxl could not read the workbook: " + out);
  }
}

const Json& sheet_of(const Json& dump, std::string_view name) {
  for (const Json& s : dump.get("sheets")->as_array()) {
    if (s.get("name")->as_string() == name) return s;
  }
  throw std::runtime_error("no sheet " + std::string(name));
}

const Json& cell_of(const Json& sheet, std::string_view ref) {
  const Json* cells = sheet.get("cells");
  const Json* c = cells ? cells->get(ref) : nullptr;
  if (!c) throw std::runtime_error("no cell " + std::string(ref) + " in " + korvel::util::dump_json(sheet));
  return *c;
}

bool has_python() { return fs::exists(k_python); }

CellStyle header_style() {
  CellStyle s;
  s.font.name = "Calibri";
  s.font.size = 11;
  s.font.bold = true;
  s.font.color = Color::from_theme(1);
  s.fill.pattern_type = "solid";
  s.fill.fg_color = Color::from_rgb("FFEFEFEF");
  s.fill.bg_color = Color::from_rgb("FFEFEFEF");
  for (BorderSide* side : {&s.border.left, &s.border.right, &s.border.top, &s.border.bottom}) {
    side->style = "thin";
    side->color = Color::from_rgb("FFD9D9D9");
  }
  s.alignment.horizontal = "center";
  s.alignment.vertical = "center";
  return s;
}

}  // namespace

class WriterReadBack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_python()) GTEST_SKIP() << "test venv missing";
  }
  TempDir dir;
};

TEST_F(WriterReadBack, WidthsPanesStatesAndOrderReadBackExactly) {
  Workbook wb;
  Worksheet& tables = wb.add_sheet("tables");
  Worksheet& legend = wb.add_sheet("tech.schemaLegend");
  Worksheet& refs = wb.add_sheet("tech.ref");
  tables.default_column_width = 12.63;
  tables.column(2).width = 38;
  tables.column(4).width = 100;
  tables.column(5).width = 12.63;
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
  EXPECT_EQ(names, (std::vector<std::string>{"tables", "tech.schemaLegend", "tech.ref"}));

  const Json& t = sheet_of(dump, "tables");
  EXPECT_EQ(t.get("default_column_width")->as_double(), 12.63);
  const Json& cols = *t.get("columns");
  struct Case { const char* letter; double width; bool hidden; };
  for (const Case& c : {Case{"B", 38, false}, Case{"D", 100, false}, Case{"E", 12.63, false}, Case{"F", 13, true}}) {
    SCOPED_TRACE(c.letter);
    ASSERT_NE(cols.get(c.letter), nullptr);
    EXPECT_EQ(cols.get(c.letter)->get("width")->as_double(), c.width);
    EXPECT_EQ(cols.get(c.letter)->get("hidden")->as_bool(), c.hidden);
  }
  EXPECT_EQ(cols.get("A"), nullptr);
  EXPECT_EQ(t.get("freeze_panes")->as_string(), "C2");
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
  ws.at(2, 4).value = std::int64_t{9007199254740993LL};  // beyond exact doubles: kept as text
  ws.at(2, 5).value = std::string("Пользователи");
  const std::string qualified_3 = R"(IF(AND($B3<>"",$A3<>""),$A3&"."&$B3,""))";
  const std::string qualified_2 = R"(IF(AND($B2<>"",$A2<>""),$A2&"."&$B2,""))";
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
    EXPECT_EQ(c.get("type")->as_string(), "s");
  }
  EXPECT_EQ(cell_of(s, "A2").get("value")->as_int(), 42);
  EXPECT_EQ(cell_of(s, "B2").get("value")->as_double(), 2.5);
  EXPECT_EQ(cell_of(s, "C2").get("value")->as_bool(), true);
  EXPECT_EQ(cell_of(s, "D2").get("value")->as_string(), "9007199254740993");
  EXPECT_EQ(cell_of(s, "E2").get("value")->as_string(), "Пользователи");

  EXPECT_EQ(cell_of(s, "A3").get("value")->as_string(), "=" + qualified_3);
  // No stale 0: an empty cached text (openpyxl reads it as "" or None).
  const Json* a3 = cell_of(s, "A3").get("cached");
  EXPECT_TRUE(a3->is_null() || a3->as_string().empty()) << korvel::util::dump_json(*a3);
  EXPECT_EQ(cell_of(s, "B3").get("value")->as_string(), "=" + qualified_2);
  EXPECT_EQ(cell_of(s, "B3").get("cached")->as_string(), "sales.orders");
  EXPECT_EQ(cell_of(s, "C3").get("cached")->as_int(), 2);
}

TEST_F(WriterReadBack, StylesValidationsAndConditionalFormats) {
  Workbook wb;
  Worksheet& ws = wb.add_sheet("columns");
  CellStyle header = header_style();
  ws.at(1, 1).value = std::string("QualifiedTable");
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
  ws.at(2, 1).style = wb.intern_style(data);  // styled, no value

  DataValidation google;
  google.sqref = "C2:C300";
  google.formula1 = "tech.ref!$C$2:$C$5000";
  google.show_error = false;
  DataValidation yandex = google;
  yandex.sqref = "E2:E300";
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
  fill.fg_color = fill.bg_color = Color::from_rgb("FFFFB6C1");
  cf.style.fill = fill;
  ws.conditional_formats = {cf};

  fs::path file = dir.path() / "s.xlsx";
  save_workbook(wb, file);
  const Json dump = read_back(file);
  const Json& s = sheet_of(dump, "columns");

  const Json& a1 = *cell_of(s, "A1").get("style");
  EXPECT_EQ(korvel::util::dump_json(*a1.get("font")), R"(["Calibri", 11.0, true, false, null, false, "theme1"])");
  EXPECT_EQ(korvel::util::dump_json(*a1.get("fill")), R"(["solid", "FFEFEFEF", "FFEFEFEF"])");
  EXPECT_EQ(korvel::util::dump_json(a1.get("border")->as_array()[0]), R"(["thin", "FFD9D9D9"])");
  EXPECT_EQ(korvel::util::dump_json(*a1.get("alignment")), R"(["center", "center", false, 0])");
  const Json& b1 = *cell_of(s, "B1").get("style");
  EXPECT_EQ(b1.get("font")->as_array()[6].as_string(), "FFC00000");
  const Json& a2 = *cell_of(s, "A2").get("style");
  EXPECT_EQ(korvel::util::dump_json(*a2.get("font")), R"(["Arial", 10.0, false, true, "single", false, "FF000000"])");
  EXPECT_EQ(korvel::util::dump_json(*a2.get("alignment")), R"([null, null, true, 45])");

  const auto& dvs = s.get("validations")->as_array();
  ASSERT_EQ(dvs.size(), 2u);
  EXPECT_EQ(korvel::util::dump_json(dvs[0]),
            R"({"sqref": "C2:C300", "formula1": "tech.ref!$C$2:$C$5000", "allow_blank": true, "error_style": null, "show_error": false})");
  EXPECT_EQ(korvel::util::dump_json(dvs[1]),
            R"({"sqref": "E2:E300", "formula1": "'tech.ref'!$B$2:$B$3", "allow_blank": false, "error_style": "warning", "show_error": true})");

  const auto& cfs = s.get("conditional_formats")->as_array();
  ASSERT_EQ(cfs.size(), 1u);
  EXPECT_EQ(cfs[0].get("sqref")->as_string(), "A2:M300");
  EXPECT_EQ(korvel::util::dump_json(*cfs[0].get("formula")), R"(["$M2=\"S01\""])");
  EXPECT_EQ(cfs[0].get("fill")->as_string(), "FFFFB6C1");
}

TEST(Writer, FailureLeavesTheTargetUntouched) {
  TempDir dir;
  fs::path file = dir.path() / "keep.xlsx";
  korvel::util::write_file(file, "previous");
  Workbook wb;
  Worksheet& ws = wb.add_sheet("notes");
  ws.at(1, 1).value = std::string(k_max_cell_text_length + 1, 'x');
  EXPECT_THROW(save_workbook(wb, file), WorkbookWriteError);
  EXPECT_EQ(korvel::util::read_file(file), "previous");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  Workbook bad_name;
  bad_name.add_sheet("a:b");
  EXPECT_THROW(save_workbook(bad_name, file), WorkbookWriteError);
  EXPECT_EQ(korvel::util::read_file(file), "previous");
}
