/*
 * Tests the JSONL sheet store. A sheet file holds an optional "_meta" object on its first line and
 * one JSON object per line after it. The tests cover reading rows and metadata with exact path and
 * line errors, normalising sheet_index, read_sheet_meta warnings, and serialising and writing with
 * metadata normalisation. Refused or failed writes must leave the previous file or directory state
 * alone. Further tests cover known-sheet row filtering, staging writes with metadata precedence,
 * and sheet order from indexes. Files live in TempDir scratch directories or in fixtures under
 * KORVEL_TEST_FIXTURES/storage.
 */
#include "korvel/storage/sheet_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/known_sheets.hpp"
#include "korvel/storage/layout.hpp"
#include "korvel/util/files.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::storage::load_sheet_order;
using korvel::storage::read_sheet_data;
using korvel::storage::read_sheet_meta;
using korvel::storage::read_sheet_rows;
using korvel::storage::SheetDataError;
using korvel::storage::write_sheet_data;
using korvel::storage::write_sheet_data_with_meta;
using korvel::storage::write_sheet_rows;
using korvel::storage::testing::TempDir;
using korvel::util::dump_json;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;
using korvel::util::read_file;
using korvel::util::write_file;

// Fixture root comes from the KORVEL_TEST_FIXTURES build macro.
const fs::path k_fixtures = fs::path(KORVEL_TEST_FIXTURES) / "storage";

JsonObject obj(const std::string& json) { return parse_json(json).as_object(); }

// Rows are compared as dump_json text, so key order and value types both count.
std::vector<std::string> dump_rows(const std::vector<JsonObject>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(dump_json(Json(r)));
  return out;
}

// Reading data and metadata, then writing both back, must reproduce the fixture byte for byte.
// Metadata key order, sheet_index then layout, must survive.
TEST(SheetFile, ExampleTablesFileRoundTripsByteForByte) {
  TempDir tmp;
  const fs::path source = k_fixtures / "tables_example.jsonl";
  auto data = read_sheet_data(source);
  ASSERT_EQ(data.rows.size(), 1u);
  EXPECT_EQ(data.rows[0].at("Description").as_string(), "Пользователи");
  EXPECT_EQ(data.sheet_index, 0);
  EXPECT_FALSE(data.formatting.has_value());

  JsonObject meta = read_sheet_meta(source);
  EXPECT_EQ(meta.members()[0].key, "sheet_index");
  EXPECT_EQ(meta.members()[1].key, "layout");

  const fs::path out = tmp.path() / "tables.jsonl";
  write_sheet_data_with_meta(out, data.rows, meta);
  EXPECT_EQ(read_file(out), read_file(source));
}

// A first-line "_meta" that is not an object is consumed as metadata rather than returned as a
// row. It gives no index or formatting. read_sheet_meta reports it once with path and line and
// returns an empty object.
TEST(SheetFile, MetaThatIsNotAnObject) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tables.jsonl";
  write_file(path, "{\"_meta\": [1]}\n{\"Schema\": \"s\"}\n");
  auto data = read_sheet_data(path);
  EXPECT_FALSE(data.formatting.has_value());
  EXPECT_FALSE(data.sheet_index.has_value());
  EXPECT_EQ(dump_rows(data.rows), std::vector<std::string>{R"({"Schema": "s"})"});

  std::vector<std::string> warnings;
  EXPECT_TRUE(read_sheet_meta(path, [&](const std::string& w) { warnings.push_back(w); }).empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"Invalid _meta in " + path.string() +
                                               " at line 1: expected object, got array; using empty _meta."});
}

// A file holding only metadata yields no rows, and the text index "3" becomes integer 3.
TEST(SheetFile, MetadataOnlyFileWithDigitTextIndex) {
  TempDir tmp;
  const fs::path path = tmp.path() / "tables.jsonl";
  write_file(path, "{\"_meta\": {\"sheet_index\": \"3\"}}\n");
  auto data = read_sheet_data(path);
  EXPECT_TRUE(data.rows.empty());
  EXPECT_EQ(data.sheet_index, 3);
}

TEST(SheetFile, SheetIndexNormalisation) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> expected;
  };
  // Accepted: non-negative JSON integers and strings of ASCII digits, leading zeros allowed ("007"
  // gives 7). Rejected: signs, padding, empty text, decimal text, floats such as 3.0, booleans,
  // null, non-ASCII characters and values past the 64-bit range.
  const Case cases[] = {
      {"7", 7},
      {R"("12")", 12},
      {R"("007")", 7},
      {R"("-1")", std::nullopt},
      {R"(" 3")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("3.0")", std::nullopt},
      {"3.0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"("\u00b3")", std::nullopt},
      {R"("99999999999999999999999")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(korvel::storage::normalize_sheet_index(parse_json(c.value)), c.expected) << c.value;
  }
}

TEST(SheetFile, LineHandling) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> rows;
    std::optional<std::int64_t> index;
  };
  const Case cases[] = {
      {"empty file", "", {}, std::nullopt},
      {"only blank lines", "\n  \n\t\n", {}, std::nullopt},
      {"no final newline", "{\"a\": \"1\"}", {R"({"a": "1"})"}, std::nullopt},
      {"crlf and blank lines",
       "{\"_meta\": {\"sheet_index\": 1}}\r\n\r\n  \r\n{\"a\": \"1\"}\r\n",
       {R"({"a": "1"})"},
       1},
      {"lone carriage returns",
       "{\"a\": \"1\"}\r{\"a\": \"2\"}\r",
       {R"({"a": "1"})", R"({"a": "2"})"},
       std::nullopt},
      {"unicode spaces around a line", "\u00a0{\"a\": \"1\"}\u3000\n", {R"({"a": "1"})"}, std::nullopt},
      {"meta after a blank first line is a row",
       "\n{\"_meta\": {\"sheet_index\": 1}}\n",
       {R"({"_meta": {"sheet_index": 1}})"},
       std::nullopt},
      {"meta on line 2 is a row",
       "{\"a\": \"1\"}\n{\"_meta\": {}}\n",
       {R"({"a": "1"})", R"({"_meta": {}})"},
       std::nullopt},
      {"meta with a scalar value is skipped",
       "{\"_meta\": 5}\n{\"a\": \"1\"}\n",
       {R"({"a": "1"})"},
       std::nullopt},
      {"keys keep file order",
       "{\"z\": \"1\", \"a\": 2, \"m\": null}\n",
       {R"({"z": "1", "a": 2, "m": null})"},
       std::nullopt},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // The same file is overwritten for each case, so no case sees another's content.
    const fs::path path = tmp.path() / "sheet.jsonl";
    write_file(path, c.content);
    auto data = read_sheet_data(path);
    EXPECT_EQ(dump_rows(data.rows), c.rows) << c.name;
    EXPECT_EQ(data.sheet_index, c.index) << c.name;
  }
}

TEST(SheetFile, MalformedContentNamesPathAndLine) {
  struct Case {
    std::string content;
    std::string message_start;
    std::size_t line;
  };
  const Case cases[] = {
      {"{\"a\": \"1\"}\n{\"b\": \"2\",}\n", "Invalid JSON in {path} at line 2: Expecting property name", 2},
      {"\n\n{\"a\": \n", "Invalid JSON in {path} at line 3: Expecting value", 3},
      {"{\"a\": \"1\"}\r\n\r\n[1]\r\n", "Invalid row in {path} at line 3: expected object", 3},
      {"\"text\"\n", "Invalid row in {path} at line 1: expected object", 1},
      {"{\"_meta\": {}}\nnull\n", "Invalid row in {path} at line 2: expected object", 2},
      {"{\"a\": \"\xff\xfe\"}\n", "Invalid JSON in {path} at line 1: Invalid UTF-8", 1},
      {"{\"a\": \"1\"}\n\xd0{\"b\": 1}\n", "Invalid JSON in {path} at line 2: Expecting value", 2},
      {"\xef\xbb\xbf{\"a\": \"1\"}\n", "Invalid JSON in {path} at line 1:", 1},
      {std::string(100000, '[') + std::string(100000, ']') + "\n",
       "Invalid JSON in {path} at line 1: Nesting", 1},
      {"{\"a\": \"1\"} {\"b\": \"2\"}\n", "Invalid JSON in {path} at line 1: Extra data", 1},
  };
  TempDir tmp;
  const fs::path path = tmp.path() / "columns.jsonl";
  for (const auto& c : cases) {
    write_file(path, c.content);
    std::string expected = c.message_start;
    // "{path}" is six characters long and is replaced by the actual file path.
    expected.replace(expected.find("{path}"), 6, path.string());
    try {
      read_sheet_data(path);
      // ADD_FAILURE records the miss and lets the loop continue with the remaining cases.
      ADD_FAILURE() << "read: " << c.message_start;
    } catch (const SheetDataError& e) {
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
      EXPECT_EQ(e.line(), c.line) << e.what();
      EXPECT_EQ(e.path(), path);
    }
  }
}

TEST(SheetFile, FixtureFiles) {
  auto crlf = read_sheet_data(k_fixtures / "crlf_blank_lines.jsonl");
  EXPECT_EQ(crlf.sheet_index, 3);
  EXPECT_EQ(dump_rows(crlf.rows), std::vector<std::string>{R"({"Schema": "s", "Table": "t"})"});

  const fs::path malformed = k_fixtures / "malformed_line2.jsonl";
  try {
    read_sheet_data(malformed);
    FAIL();
  } catch (const SheetDataError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid JSON in " + malformed.string() +
                  " at line 2: Expecting property name enclosed in double quotes: line 1 "
                  "column 30 (char 29)");
  }
}

TEST(SheetFile, HugeLineIsReadWhole) {
  TempDir tmp;
  const fs::path path = tmp.path() / "big.jsonl";
  const std::string value(10 * 1024 * 1024, 'x');
  write_file(path, "{\"a\": \"" + value + "\"}\n{\"b\": \"" + value + "\n");
  try {
    read_sheet_data(path);
    FAIL();
  } catch (const SheetDataError& e) {
    EXPECT_EQ(e.line(), 2u);
  }
  write_file(path, "{\"a\": \"" + value + "\"}\n");
  auto data = read_sheet_data(path);
  ASSERT_EQ(data.rows.size(), 1u);
  EXPECT_EQ(data.rows[0].at("a").as_string().size(), value.size());
}

TEST(SheetMeta, WarningsAndSilentFallbacks) {
  struct Case {
    std::string content;
    std::string meta;
    std::string warning;  // "{path}" replaced; "" for none
  };
  // Only the "_meta" member of the first non-blank line is kept, and other members are ignored. A
  // non-object "_meta" warns with its JSON type name. Invalid JSON on that line warns even when
  // the line holds no "_meta", as the \xff case shows. A first line without metadata, an empty
  // file, or a file of only blank lines gives {} silently.
  const Case cases[] = {
      {"{\"_meta\": {\"x\": 1, \"sheet_index\": \"2\"}, \"other\": 1}\n", R"({"x": 1, "sheet_index": "2"})",
       ""},
      {"\n\n{\"_meta\": {\"y\": 1}}\n", R"({"y": 1})", ""},
      {"\n{\"_meta\": \n", "{}",
       "Invalid JSON while reading metadata in {path} at line 2; using empty _meta."},
      {"{\"_meta\": \"x\"}\n", "{}",
       "Invalid _meta in {path} at line 1: expected object, got string; using empty _meta."},
      {"{\"_meta\": null}\n", "{}",
       "Invalid _meta in {path} at line 1: expected object, got null; using empty _meta."},
      {"{\"_meta\": 1.5}\n", "{}",
       "Invalid _meta in {path} at line 1: expected object, got number; using empty _meta."},
      {"{\"_meta\": false}\n", "{}",
       "Invalid _meta in {path} at line 1: expected object, got boolean; using empty _meta."},
      {"[1]\n", "{}", ""},
      {"{\"a\": \"1\"}\n", "{}", ""},
      {"", "{}", ""},
      {"{\"a\": \"\xff\"}\n", "{}",
       "Invalid JSON while reading metadata in {path} at line 1; using empty _meta."},
      // Only the file's start is read: lines past the first that is not blank never matter, and
      // that line may be longer than one read.
      {" \r\n\t\r\r\n{\"_meta\": {\"k\": \"" + std::string(200000, 'x') + "\"}}\r\n{not json\n",
       R"({"k": ")" + std::string(200000, 'x') + "\"}", ""},
      {"\r\n\r\n{\"_meta\": " + std::string(100000, ' ') + "\n}\n", "{}",
       "Invalid JSON while reading metadata in {path} at line 3; using empty _meta."},
      {std::string(70000, '\n') + "  \n", "{}", ""},
  };
  TempDir tmp;
  const fs::path path = tmp.path() / "s.jsonl";
  for (const auto& c : cases) {
    write_file(path, c.content);
    std::vector<std::string> warnings;
    JsonObject meta = read_sheet_meta(path, [&](const std::string& w) { warnings.push_back(w); });
    EXPECT_EQ(dump_json(Json(meta)), c.meta) << c.content;
    std::vector<std::string> expected;
    if (!c.warning.empty()) {
      std::string w = c.warning;
      // Substitutes the real path into the expected warning text.
      w.replace(w.find("{path}"), 6, path.string());
      expected.push_back(w);
    }
    EXPECT_EQ(warnings, expected) << c.content;
    EXPECT_NO_THROW(read_sheet_meta(path));  // without a callback the warning is dropped
  }
  // A file that does not exist gives an empty object rather than an error.
  EXPECT_TRUE(read_sheet_meta(tmp.path() / "missing.jsonl").empty());
}

TEST(SheetWrite, MetadataNormalisation) {
  struct Case {
    const char* meta;  // nullptr: no metadata
    std::string first_line;
  };
  // Empty "formatting" objects and members such as {"column_widths": {}} are dropped. A non-object
  // formatting value and an index that does not normalise (such as "x" or 1.0) are dropped too.
  // Text index "5" is written as 5 and the order of the remaining keys is kept. When nothing is
  // left, or no metadata is given, no "_meta" line is written and the row comes first.
  const Case cases[] = {
      {R"({"formatting": {"column_widths": {}}, "sheet_index": 2, "layout": {"contract_version": "v1"}})",
       R"({"_meta": {"sheet_index": 2, "layout": {"contract_version": "v1"}}})"},
      {R"({"layout": {}, "sheet_index": "5", "formatting": {"freeze_panes": "A2"}})",
       R"({"_meta": {"layout": {}, "sheet_index": 5, "formatting": {"freeze_panes": "A2"}}})"},
      {R"({"formatting": {"row_heights": {"1": 20}, "extra": 1}})",
       R"({"_meta": {"formatting": {"row_heights": {"1": 20}, "extra": 1}}})"},
      {R"({"formatting": {"cell_styles": [], "freeze_panes": null, "other": {"a": 1}}})", R"({"a": "1"})"},
      {R"({"formatting": [1], "sheet_index": "x"})", R"({"a": "1"})"},
      {R"({"sheet_index": 1.0})", R"({"a": "1"})"},
      {R"({"custom": null})", R"({"_meta": {"custom": null}})"},
      {"{}", R"({"a": "1"})"},
      {nullptr, R"({"a": "1"})"},
  };
  TempDir tmp;
  const fs::path path = tmp.path() / "s.jsonl";
  const std::vector<JsonObject> rows = {obj(R"({"a": "1"})")};
  for (const auto& c : cases) {
    std::optional<JsonObject> meta;
    if (c.meta) meta = obj(c.meta);
    write_sheet_data_with_meta(path, rows, meta);
    std::string text = read_file(path);
    // Only the first line is compared. The row line after it does not change between cases.
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << (c.meta ? c.meta : "none");
  }
}

// Rows are written as their own JSON lines whatever keys they share with the rows before.
TEST(SheetWrite, EachRowIsItsOwnJsonLine) {
  // Rows with differing key sets, reordered keys, nested values and escapes each serialise
  // independently.
  const std::vector<std::string> lines = {
      R"({"A": "1", "B": 2, "C": null})",
      R"({"A": "x", "B": "y", "C": "z"})",
      R"({"B": "1", "A": "2"})",
      R"({})",
      R"({"A": "1", "B\"q": [1, {"k": 1.5}], "C": true})",
      R"({"A": "\u00e9\n", "B\"q": "t", "C": "u", "D": "v"})",
      R"({"A": "only"})",
  };
  std::vector<JsonObject> rows;
  std::string expected;
  for (const std::string& line : lines) {
    rows.push_back(obj(line));
    expected += dump_json(Json(rows.back())) + "\n";
  }
  EXPECT_EQ(korvel::storage::serialize_sheet(rows, std::nullopt), expected);
}

// Rows are put together in a small buffer; members too long for it, and values that are not
// text, are written around it. Every way gives the lines dump_json gives.
TEST(SheetWrite, LongValuesAndEveryEscapeGiveTheSameLines) {
  // Every control byte, plus quote, backslash, slash, DEL and a multi-byte UTF-8 sequence, so each
  // escape path is exercised.
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\"\\/\x7f\xc3\xa9";
  const std::string long_plain(9000, 'x');
  std::string long_escaped;
  for (int i = 0; i < 1500; ++i) long_escaped += '\x01';
  std::vector<JsonObject> rows;
  for (int r = 0; r < 200; ++r) {
    JsonObject row;
    row.set("A", Json(r % 3 == 0 ? controls : std::string("a") + std::to_string(r)));
    row.set("B", r % 50 == 7 ? Json(long_plain) : Json(r));
    row.set("C", r % 70 == 9 ? Json(long_escaped) : Json("c"));
    row.set("D", r % 2 ? Json(nullptr) : Json(true));
    row.set("E", Json(std::string(r * 37 % 1400, 'e')));
    rows.push_back(std::move(row));
  }
  std::string expected;
  for (const JsonObject& row : rows) expected += dump_json(Json(row)) + "\n";
  EXPECT_EQ(korvel::storage::serialize_sheet(rows, std::nullopt), expected);
}

// No rows and no metadata give an empty file. An empty formatting object writes nothing, and
// Json("4") is normalised to the integer 4 in a metadata-only line.
TEST(SheetWrite, EmptyRowsWithoutMetaGiveAnEmptyFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s.jsonl";
  write_sheet_data(path, {});
  EXPECT_EQ(read_file(path), "");
  write_sheet_data(path, {}, JsonObject{}, Json("4"));
  EXPECT_EQ(read_file(path), "{\"_meta\": {\"sheet_index\": 4}}\n");
}

TEST(SheetWrite, TextIsWrittenUnescapedWithStandardEscapes) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s.jsonl";
  JsonObject row;
  row.set("Schema", Json("sales"));
  row.set("Table", Json("Заказы"));
  row.set("Note", Json("a\"b\\c\nd\te\x01 \u2028 \x7f"));
  row.set("Num", Json(1.0));
  write_sheet_data(path, std::vector<JsonObject>{row});
  EXPECT_EQ(
      read_file(path),
      "{\"Schema\": \"sales\", \"Table\": \"Заказы\", \"Note\": \"a\\\"b\\\\c\\nd\\te\\u0001 \u2028 \x7f\", "
      "\"Num\": 1.0}\n");
  auto back = read_sheet_data(path);
  ASSERT_EQ(back.rows.size(), 1u);
  EXPECT_EQ(back.rows[0], row);
}

// With the parent directory absent the write throws FileError and does not create that directory.
TEST(SheetWrite, FailedWriteLeavesNoFile) {
  TempDir tmp;
  const fs::path path = tmp.path() / "missing-dir" / "s.jsonl";
  EXPECT_THROW(write_sheet_data(path, std::vector<JsonObject>{obj(R"({"a": "1"})")}),
               korvel::util::FileError);
  EXPECT_FALSE(fs::exists(tmp.path() / "missing-dir"));
}

TEST(SheetWrite, InvalidUtf8IsRefusedAndTheOldFileKept) {
  TempDir tmp;
  const fs::path path = tmp.path() / "s.jsonl";
  write_file(path, "old\n");
  const std::vector<JsonObject> bad_value = {obj(R"({"a": "1"})"), JsonObject{{"a", Json("x\xff")}}};
  const std::vector<JsonObject> bad_key = {JsonObject{{"\xc3", Json("1")}}};
  for (const auto* rows : {&bad_value, &bad_key}) {
    try {
      write_sheet_data_with_meta(path, *rows, obj(R"({"sheet_index": 0})"));
      ADD_FAILURE();
    } catch (const korvel::storage::SheetWriteError& e) {
      std::string expected_line = rows == &bad_value ? "3" : "2";
      EXPECT_EQ(std::string(e.what()), "Invalid UTF-8 text for " + path.string() + " at line " +
                                           expected_line + "; file not written");
    }
    EXPECT_EQ(read_file(path), "old\n");
  }
}

// For known sheet "tables" only exact two-digit synthetic keys are dropped when reading, and
// near-miss keys stay. "ref.users" keeps every key. A sheet with no file gives no rows.
TEST(SheetRows, KnownSheetsDropSyntheticKeysOnly) {
  TempDir tmp;
  fs::create_directories(korvel::storage::get_data_dir(tmp.path()));
  const std::string line =
      R"({"Schema": "s", "__unnamed_col_01": "x", "Owner": "me", "__unnamed_col_1": "a", "__unnamed_col_001": "b"})";
  for (const char* sheet : {"tables", "ref.users"}) {
    write_file(korvel::storage::get_sheet_data_path(tmp.path(), sheet),
               "{\"_meta\": {\"sheet_index\": 0}}\n" + line + "\n");
  }
  EXPECT_EQ(dump_rows(read_sheet_rows(tmp.path(), "tables")),
            std::vector<std::string>{
                R"({"Schema": "s", "Owner": "me", "__unnamed_col_1": "a", "__unnamed_col_001": "b"})"});
  EXPECT_EQ(dump_rows(read_sheet_rows(tmp.path(), "ref.users")), std::vector<std::string>{line});
  EXPECT_TRUE(read_sheet_rows(tmp.path(), "columns").empty());
}

// Rows go to options.data_dir and the default data directory is not created. A set options.meta is
// written as is, overriding sheet_index 9 and the formatting. Once it is reset, formatting and
// sheet_index are written, in that order, even with no rows.
TEST(SheetRows, WriteIntoStagingWithMetaPrecedence) {
  TempDir tmp;
  const fs::path staging = tmp.path() / ".korvel" / "data.tmp";
  fs::create_directories(staging);
  korvel::storage::SheetWriteOptions options;
  options.data_dir = staging;
  options.sheet_index = Json(9);
  options.formatting = obj(R"({"column_widths": {"A": 10}})");
  options.meta = obj(R"({"sheet_index": 1, "layout": {"contract_version": "v1"}})");
  fs::path written =
      write_sheet_rows(tmp.path(), "tech.enums", std::vector<JsonObject>{obj(R"({"Schema": "s"})")}, options);
  EXPECT_EQ(written, staging / "tech.enums.jsonl");
  EXPECT_EQ(
      read_file(written),
      "{\"_meta\": {\"sheet_index\": 1, \"layout\": {\"contract_version\": \"v1\"}}}\n{\"Schema\": \"s\"}\n");
  EXPECT_FALSE(fs::exists(korvel::storage::get_data_dir(tmp.path())));

  options.meta.reset();
  written = write_sheet_rows(tmp.path(), "tech.enums", {}, options);
  EXPECT_EQ(read_file(written),
            "{\"_meta\": {\"formatting\": {\"column_widths\": {\"A\": 10}}, \"sheet_index\": 9}}\n");
}

// Sync checks the new store from the rows it wrote: they must be exactly what reading the
// file back gives, whatever the metadata and values.
TEST(SheetRows, RowsTakenForMetaMatchTheWrittenFile) {
  struct Case {
    const char* sheet;
    std::vector<std::string> rows;
    std::optional<std::string> meta;
  };
  // Cases mix metadata that normalises away, text indexes, first rows carrying "_meta", escapes
  // and empty rows. For each, the rows read back must equal the written rows after the leading
  // ones that reading takes as metadata.
  const std::vector<Case> cases = {
      {"tables", {R"({"Schema": "s", "__unnamed_col_1": "x", "Owner": "me"})"}, R"({"sheet_index": 0})"},
      {"ref.users",
       {R"({"__unnamed_col_1": "x", "n": 1, "f": 2.5, "b": true, "z": null, "e": ""})"},
       R"({"sheet_index": 3})"},
      // No metadata line: a first row with a "_meta" member is taken for metadata.
      {"ref.users", {R"({"_meta": "x", "A": "1"})", R"({"_meta": "y"})"}, std::nullopt},
      {"ref.users", {R"({"_meta": "x"})"}, R"({"formatting": {"column_widths": {}}, "sheet_index": "x"})"},
      {"ref.users", {R"({"_meta": "x"})"}, R"({"sheet_index": "4"})"},
      {"ref.users", {R"({"_meta": "x"})"}, R"({"layout": {}})"},
      {"domains",
       {"{}", R"({"Domain": "a\nb\u0001\"c\"", "Description": "\u00e9\u4e2d"})", "{}"},
       std::nullopt},
      {"columns", {}, R"({"sheet_index": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sheet) + " " + (c.rows.empty() ? "" : c.rows.front()));
    TempDir tmp;
    fs::create_directories(korvel::storage::get_data_dir(tmp.path()));
    std::vector<JsonObject> rows;
    for (const std::string& r : c.rows) rows.push_back(obj(r));
    std::optional<JsonObject> meta;
    if (c.meta) meta = obj(*c.meta);
    write_sheet_data_with_meta(korvel::storage::get_sheet_data_path(tmp.path(), c.sheet), rows, meta);
    // rows_taken_for_meta gives the number of leading rows that reading consumes as metadata. The
    // cast suits iterator arithmetic.
    std::vector<JsonObject> expected(
        rows.begin() + static_cast<long>(korvel::storage::rows_taken_for_meta(rows, meta)), rows.end());
    // Known sheets lose synthetic keys on read, so the expectation is stripped the same way.
    if (korvel::storage::is_known_sheet(c.sheet)) {
      for (auto& row : expected) korvel::storage::strip_preserved_known_sheet_columns_in_place(row);
    }
    EXPECT_EQ(dump_rows(expected), dump_rows(read_sheet_rows(tmp.path(), c.sheet)));
  }
}

TEST(SheetOrder, OrderedByIndex) {
  TempDir tmp;
  EXPECT_FALSE(load_sheet_order(tmp.path()).has_value());
  const fs::path data = korvel::storage::get_data_dir(tmp.path());
  fs::create_directories(data);
  write_file(data / "columns.jsonl", "{\"Column\": \"x\"}\n");
  EXPECT_FALSE(load_sheet_order(tmp.path()).has_value());

  write_file(data / "tables.jsonl", "{\"_meta\": {\"sheet_index\": 2}}\n");
  write_file(data / "ref.order_status.jsonl", "{\"_meta\": {\"sheet_index\": \"0\"}}\n{\"A\": \"x\"}\n");
  write_file(data / "domains.jsonl", "{\"_meta\": {\"sheet_index\": 11}}\n");
  write_file(data / "notes.txt", "{\"_meta\": {\"sheet_index\": 1}}\n");
  fs::create_directories(data / "config");
  EXPECT_EQ(load_sheet_order(tmp.path()),
            (std::vector<std::string>{"ref.order_status", "tables", "domains"}));

  // Any malformed .jsonl file makes the order lookup throw SheetDataError rather than skip that
  // file.
  write_file(data / "broken.jsonl", "{\"_meta\": {\"sheet_index\": 1}}\n{oops\n");
  EXPECT_THROW(load_sheet_order(tmp.path()), SheetDataError);
}

}  // namespace
