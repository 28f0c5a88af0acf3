#include "korvel/storage/row_parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvel::storage::try_parse_flat_row;
using korvel::util::Json;
using korvel::util::JsonObject;
using korvel::util::parse_json;

// Builds an object with integer members k0 to k(count-1). It ends with a text duplicate of "k0"
// when repeat_first is set, or an "end": null member otherwise.
std::string many_keys(int count, bool repeat_first) {
  std::string line = "{";
  for (int i = 0; i < count; ++i) line += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  line += repeat_first ? "\"k0\": \"last\"}" : "\"end\": null}";
  return line;
}

// Whatever the fast path accepts must equal what the general parser gives.
TEST(FlatRowParser, AgreesWithTheGeneralParser) {
  const std::string accepted[] = {
      "{}",
      " { } ",
      R"({"Schema": "public", "Table": "Заказы", "PK": "✓"})",
      R"({"a":"1","b" : true ,"c":false, "d":null,"e":-12,"f":0,"g":-0})",
      R"({"esc": "q\"b\\s\/n\nr\rt\tb\bf\f"})",
      R"({"a": "1", "b": "2", "a": "3"})",
      R"({"a": "x", "a": 5})",
      R"({"a": 5, "a": "x"})",
      R"({"": ""})",
      "{\t\"a\"\t:\r\n\"b\"}",
      R"({"n": 9223372036854775807, "m": -9223372036854775808})",
      many_keys(100, false),
      many_keys(100, true),
      many_keys(31, true),
      many_keys(33, true),
  };
  for (const auto& line : accepted) {
    JsonObject fast;
    ASSERT_TRUE(try_parse_flat_row(line, fast)) << line;
    EXPECT_EQ(Json(fast), parse_json(line)) << line;
    EXPECT_EQ(korvel::util::dump_json(Json(fast)), korvel::util::dump_json(parse_json(line))) << line;
  }
}

TEST(FlatRowParser, DeclinesWhatItDoesNotHandle) {
  const std::string declined[] = {
      R"({"_meta": {"sheet_index": 1}})",
      R"({"a": [1]})",
      R"({"a": 1.5})",
      R"({"a": 1e3})",
      R"({"a": "\u00e9"})",
      R"({"a": 9223372036854775808})",
      R"({"a": 01})",
      R"({"a": -})",
      R"({"a": NaN})",
      R"({"a": "x",})",
      R"({"a": "x"} x)",
      R"({"a" "x"})",
      R"({a: "x"})",
      R"(["a"])",
      R"("a")",
      "{\"a\": \"\x01\"}",
      "{\"a\": \"\xff\"}",
      "{\"a\": \"x",
      R"({"a": tru})",
      "",
  };
  for (const auto& line : declined) {
    JsonObject row;
    // The row is only an output slot here. Only the false return is checked.
    EXPECT_FALSE(try_parse_flat_row(line, row)) << line;
  }
}

}  // namespace
