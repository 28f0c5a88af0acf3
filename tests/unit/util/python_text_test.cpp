/*
 * Tests Python-compatible text forms: repr of strings and floats, str of string lists, repr of
 * parsed JSON values, and the plain text form of cell and database values. Input strings are read
 * as UTF-8 in which bytes that do not decode are kept as escapes of their own value.
 */
#include "korvel/util/python_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/util/json.hpp"

namespace korvel::util {
namespace {

using namespace std::string_view_literals;

// The expected texts below were produced by python3 (3.11) itself: repr() of each input decoded
// with bytes.decode("utf-8", "surrogateescape") (the way Python reads argv and file names), and
// repr() of each float; they were pasted here unchanged.
TEST(PythonRepr, MatchesPythonOnAwkwardTexts) {
  struct Case {
    std::string_view text;
    const char* repr;
  };
  // Quotes follow repr: single quotes by default, double quotes when the text has a single quote
  // and no double quote, and with both the single quote is escaped. Backslashes are doubled, and
  // tab, newline and carriage return get short escapes.
  const Case cases[] = {
      {""sv, "''"},
      {"abc"sv, "'abc'"},
      {"it's"sv, "\"it's\""},
      {"say \"hi\""sv, "'say \"hi\"'"},
      {"both ' and \""sv, "'both \\' and \"'"},
      {"a\\b"sv, "'a\\\\b'"},
      {"\\'\""sv, "'\\\\\\'\"'"},
      {"\t\n\r"sv, "'\\t\\n\\r'"},
      {"\x00\x07\x1B\x7F"sv, "'\\x00\\x07\\x1b\\x7f'"},
      {"\xC2\x85\xC2\x9F"sv, "'\\x85\\x9f'"},
      {"\xC2\xA0"sv, "'\\xa0'"},
      {"a\xE2\x80\xA8-b"sv, "'a\\u2028-b'"},
      {"soft\xC2\xADhyphen"sv, "'soft\\xadhyphen'"},
      {"\xE2\x80\x8B\xEF\xBB\xBF"sv, "'\\u200b\\ufeff'"},
      {"\xEE\x80\x80"sv, "'\\ue000'"},
      {"\xCD\xB8"sv, "'\\u0378'"},
      {"\xE3\x80\x80"sv, "'\\u3000'"},
      {"\xC3\xA9 \xD0\x97\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7\xD1\x8B"sv,
       "'\xC3\xA9 \xD0\x97\xD0\xB0\xD0\xBA\xD0\xB0\xD0\xB7\xD1\x8B'"},
      {"e\xCC\x81"sv, "'e\xCC\x81'"},
      {"\xF0\x90\x90\x80"sv, "'\xF0\x90\x90\x80'"},
      {"\xF0\x9F\x98\x80"sv, "'\xF0\x9F\x98\x80'"},
      {"\xF3\xA0\x80\x81"sv, "'\\U000e0001'"},
      {"\xF4\x8F\xBF\xBF"sv, "'\\U0010ffff'"},
      {"a\xFF-b"sv, "'a\\udcff-b'"},
      {"\xC3("sv, "'\\udcc3('"},
      {"\xE2\x82"sv, "'\\udce2\\udc82'"},
      {"\xED\xA0\x80"sv, "'\\udced\\udca0\\udc80'"},
      {"\xF4\x90\x80\x80"sv, "'\\udcf4\\udc90\\udc80\\udc80'"},
      {"\xC0\x80"sv, "'\\udcc0\\udc80'"},
      {"\x80it's"sv, "\"\\udc80it's\""},
  };
  for (const Case& c : cases) EXPECT_EQ(python_repr(c.text), c.repr) << python_repr(c.text);
}

TEST(PythonRepr, AppendsToWhatIsThere) {
  std::string out = "name=";
  // The repr is added to the end of out rather than replacing it.
  append_python_repr(out, "it's");
  EXPECT_EQ(out, "name=\"it's\"");
}

TEST(PythonFloat, MatchesRepr) {
  constexpr double k_inf = std::numeric_limits<double>::infinity();
  constexpr double k_nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    const char* text;
  };
  // Floats follow Python's repr: the shortest digits that read back to the same double, fixed
  // notation from 1e-4 up to below 1e16, scientific notation outside that with at least two
  // exponent digits, and ".0" on whole numbers. So 0.0001 is fixed but 1e-05 is not, and
  // 9999999999999998.0 stays fixed while 1e+16 does not.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {10.0, "10.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {1e+16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.0001234, "0.0001234"},
      {1e-05, "1e-05"},
      {9.999999999999999e-05, "9.999999999999999e-05"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {1.5e-10, "1.5e-10"},
      {3e+20, "3e+20"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {1e+22, "1e+22"},
      {0.3, "0.3"},
      {2.5e-07, "2.5e-07"},
      {k_inf, "inf"},
      {-k_inf, "-inf"},
      {k_nan, "nan"},
      {-1e-05, "-1e-05"},
  };
  for (const Case& c : cases) EXPECT_EQ(python_float_repr(c.value), c.text) << c.text;
}

TEST(PythonListStr, QuotesEachItemAsPythonDoes) {
  // str(["it's", 'a', 'b"c']), str([]), str(['x\xa0']) in python3.
  EXPECT_EQ(python_list_str(std::vector<std::string>{"it's", "a", "b\"c"}), "[\"it's\", 'a', 'b\"c']");
  EXPECT_EQ(python_list_str(std::vector<std::string>{}), "[]");
  EXPECT_EQ(python_list_str(std::vector<std::string>{"x\xC2\xA0"}), "['x\\xa0']");
}

TEST(PythonValueRepr, ShowsWhatJsonLoadsGives) {
  // repr(json.loads(text)) in python3.
  struct Case {
    const char* json;
    const char* repr;
  };
  // null and booleans become None, True and False, object keys are quoted like strings, and floats
  // keep their float form, so 1e16 from JSON shows as 1e+16.
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {"-3", "-3"},
      {"2.0", "2.0"},
      {"\"it's\"", "\"it's\""},
      {R"([1, "a", null, true, 2.0])", "[1, 'a', None, True, 2.0]"},
      {R"({"k": "it's", "n": [1.0, -0.0, 1e16], "e": {}})",
       "{'k': \"it's\", 'n': [1.0, -0.0, 1e+16], 'e': {}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(python_value_repr(parse_json(c.json)), c.repr) << c.json;
}

TEST(ValueTextForm, CellAndDatabaseValues) {
  struct Case {
    Json value;
    const char* text;
  };
  // Unlike repr, strings come out unquoted and unescaped, null gives an empty string, and arrays
  // are written as JSON rather than as a Python list.
  const Case cases[] = {
      {Json(), ""},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(7), "7"},
      {Json(7.0), "7.0"},
      {Json(1e-05), "1e-05"},
      {Json("it's \\ as is"), "it's \\ as is"},
      {parse_json(R"(["a", 1])"), R"(["a", 1])"},
  };
  for (const Case& c : cases) EXPECT_EQ(value_text_form(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace korvel::util
