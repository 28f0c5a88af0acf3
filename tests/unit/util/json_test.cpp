/*
 * Tests the JSON writer and parser: single-line and indented output, key order, integer versus
 * float kinds, escapes, errors with positional messages, nesting limits and duplicate keys.
 */
#include "korvel/util/json.hpp"

#include <gtest/gtest.h>

#include <string>

using korvel::util::dump_json;
using korvel::util::dump_json_pretty;
using korvel::util::Json;
using korvel::util::JsonParseError;
using korvel::util::parse_json;

TEST(JsonWriter, StoreLineForm) {
  Json row = parse_json(R"({"Schema": "sales", "Table": "Заказы", "n": 7, "f": 7.0, "b": true, "x": null})");
  // The single-line form uses ", " and ": " separators, writes non-ASCII text as is, and keeps 7.0
  // apart from 7.
  EXPECT_EQ(dump_json(row),
            R"({"Schema": "sales", "Table": "Заказы", "n": 7, "f": 7.0, "b": true, "x": null})");
  Json esc(std::string("a\"b\\c\n\t\x01"));
  EXPECT_EQ(dump_json(esc), R"("a\"b\\c\n\t\u0001")");
}

TEST(JsonWriter, PrettyForm) {
  Json doc = parse_json(R"({"a": [1, 2], "b": {}, "c": [], "d": {"e": "ü"}})");
  EXPECT_EQ(
      dump_json_pretty(doc),
      "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {},\n  \"c\": [],\n  \"d\": {\n    \"e\": \"ü\"\n  }\n}");
}

TEST(JsonParser, KeepsKeyOrderAndKinds) {
  // A surrogate-pair escape is combined into one character.
  Json doc = parse_json(R"({"z": 1, "a": 1.0, "m": "\u00e9\ud83d\ude00"})");
  const auto& obj = doc.as_object();
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(obj.members()[0].key, "z");
  EXPECT_TRUE(obj.at("z").is_int());
  EXPECT_TRUE(obj.at("a").is_float());
  EXPECT_EQ(obj.at("m").as_string(), "é😀");
}

TEST(JsonParser, RejectsBadInput) {
  // Among the rejects: trailing text after a value, a raw control character or invalid UTF-8 byte
  // inside a string, and a truncated literal.
  const char* bad[] = {"", "{", "{\"a\" 1}", "[1,]", "\"abc", "{\"a\": 1} x", "\"\x01\"", "\"\xff\"", "tru"};
  for (const char* text : bad) EXPECT_THROW(parse_json(text), JsonParseError) << text;
}

TEST(JsonParser, PythonStyleMessage) {
  try {
    parse_json("{\"a\": }");
    FAIL();
  } catch (const JsonParseError& e) {
    // The column counts from 1 and the char offset from 0: the '}' at offset 6 is column 7.
    EXPECT_STREQ(e.what(), "Expecting value: line 1 column 7 (char 6)");
  }
}

TEST(JsonParser, DeepNestingFailsCleanly) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  // 100000 levels must fail with JsonParseError rather than exhausting the stack, while 500 levels
  // still parse.
  EXPECT_THROW(parse_json(deep), JsonParseError);
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_NO_THROW(parse_json(ok));
}

TEST(JsonParser, LargeObjectsKeepOrderAndLastDuplicate) {
  std::string text = "{";
  for (int i = 0; i < 20000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  // A repeated key keeps its first position but takes the last value, so the size stays 20000.
  text += "\"k5\": \"again\", \"k40\": \"again\"}";
  Json doc = parse_json(text);
  const auto& obj = doc.as_object();
  ASSERT_EQ(obj.size(), 20000u);
  EXPECT_EQ(obj.members()[5].key, "k5");
  EXPECT_EQ(obj.at("k5").as_string(), "again");
  EXPECT_EQ(obj.at("k40").as_string(), "again");
  EXPECT_EQ(obj.members()[19999].key, "k19999");
}
