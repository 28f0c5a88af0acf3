/*
 * Tests for PostgreSQL type-name handling and value casting. Type names are normalized, mapped to
 * canonical tokens and compared for equivalence. They are also sorted into text, boolean, integer
 * and numeric classes, and cast_value_by_type uses those classes to pick a cast for a cell value.
 * A failed cast reports ok false and keeps the input, except where a case below shows text
 * instead.
 */
#include "korvel/logic/types.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::logic {
namespace {

using util::Json;

TEST(TypeNames, NormalizeCollapsesCaseAndWhitespace) {
  // Letters are lowercased, whitespace runs become one space and the ends are trimmed; a blank
  // name gives "".
  EXPECT_EQ(normalize_type_name("  Character   VARYING(10) "), "character varying(10)");
  EXPECT_EQ(normalize_type_name("\tTIMESTAMP\nWITH  time zone"), "timestamp with time zone");
  EXPECT_EQ(normalize_type_name("   "), "");
}

TEST(TypeNames, Canonicalize) {
  struct Case {
    const char* input;
    const char* token;
  };
  // Precision must follow a timestamp name directly, so "timestamp (6)", "timestamp()" and
  // trailing text give "". "timestampz" counts only with a precision. Integer and serial aliases
  // map to one token, and an unknown name, smallserial included, gives "".
  const std::vector<Case> cases = {
      {"TIMESTAMP WITH TIME ZONE", "timestamp_tz"},
      {"timestamp(3)", "timestamp"},
      {"timestamptz(6)", "timestamp_tz"},
      {"timestampz(6)", "timestamp_tz"},
      {"timestamp with time zone(2)", "timestamp_tz"},
      {"timestamp without time zone", "timestamp"},
      {"timestamp_tz", "timestamp_tz"},
      {"Timestamptz", "timestamp_tz"},
      {"timestamp (6)", ""},
      {"timestampz", ""},
      {"timestamp()", ""},
      {"timestamp(3)x", ""},
      {"varchar", ""},
      {"", ""},
      {"int", "integer"},
      {"INT4", "integer"},
      {"Integer", "integer"},
      {"int2", "smallint"},
      {"smallint", "smallint"},
      {"int8", "bigint"},
      {"BIGINT", "bigint"},
      {"serial", "serial4"},
      {"serial4", "serial4"},
      {"bigserial", "serial8"},
      {"serial8", "serial8"},
      {"uuid", "uuid"},
      {" json ", "json"},
      {"jsonb", "jsonb"},
      {"smallserial", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalize_postgres_type_token(c.input), c.token) << c.input;
  }
}

TEST(TypeNames, ComparisonForm) {
  EXPECT_EQ(normalize_type_for_comparison("VARCHAR (255)"), "varchar(255)");
  // Spaces inside and before parentheses go, and canonical tokens replace known names.
  EXPECT_EQ(normalize_type_for_comparison("numeric( 10, 2 )"), "numeric(10,2)");
  EXPECT_EQ(normalize_type_for_comparison("timestamp with time zone"), "timestamp_tz");
}

TEST(TypeNames, Equivalence) {
  struct Case {
    const char* left;
    const char* right;
    bool equivalent;
  };
  // Serial types equal their integer base, and timestamp precision is ignored. "varchar" and
  // "character varying" are not treated as equal, and two empty names are.
  const std::vector<Case> cases = {
      {"serial", "integer", true},
      {"integer", "serial", true},
      {"int8", "BIGSERIAL", true},
      {"int4", "Integer", true},
      {"VARCHAR(10)", "varchar (10)", true},
      {"timestamptz", "timestamp with time zone", true},
      {"timestamp(6)", "timestamp", true},
      {"serial", "bigint", false},
      {"bigserial", "integer", false},
      {"serial", "serial8", false},
      {"varchar(255)", "character varying(255)", false},
      {"timestamp", "timestamptz", false},
      {"", "", true},
      {"text", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postgres_types_equivalent(c.left, c.right), c.equivalent) << c.left << " vs " << c.right;
  }
}

TEST(TypeClasses, ClassifyByOrderOfTests) {
  struct Case {
    const char* type;
    bool text, boolean, integer, numeric;
  };
  // An empty or blank type counts as text, as do timestamp, date, jsonb and uuid. interval is
  // classed as integer, while smallserial and bytea fall in no class.
  const std::vector<Case> cases = {
      {"", true, false, false, false},
      {"  ", true, false, false, false},
      {"VARCHAR(255)", true, false, false, false},
      {"timestamp", true, false, false, false},
      {"date", true, false, false, false},
      {"jsonb", true, false, false, false},
      {"UUID", true, false, false, false},
      {"boolean", false, true, false, false},
      {"bigint", false, false, true, false},
      {"int4", false, false, true, false},
      {"interval", false, false, true, false},
      {"serial", false, false, true, false},
      {"smallserial", false, false, false, false},
      {"numeric(10,2)", false, false, false, true},
      {"double precision", false, false, false, true},
      {"REAL", false, false, false, true},
      {"bytea", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_string_type(c.type), c.text) << c.type;
    EXPECT_EQ(is_boolean_type(c.type), c.boolean) << c.type;
    EXPECT_EQ(is_integer_type(c.type), c.integer) << c.type;
    EXPECT_EQ(is_numeric_type(c.type), c.numeric) << c.type;
  }
}

// An input, the value expected after the cast and whether the cast should succeed.
struct CastCase {
  Json input;
  Json value;
  bool ok;
};

TEST(Casts, BooleanStrictAndLenient) {
  struct Case {
    Json input;
    CastResult strict;
    CastResult lenient;
  };
  // Numbers 1 and 0 map to true and false; other numbers fail. Strings are trimmed and
  // case-folded. The strict words shown are "true" and "0"; lenient adds yes, t, no and n. "on",
  // empty text and null fail both ways, each returning its input.
  const std::vector<Case> cases = {
      {Json(true), {Json(true), true}, {Json(true), true}},
      {Json(false), {Json(false), true}, {Json(false), true}},
      {Json(1), {Json(true), true}, {Json(true), true}},
      {Json(0.0), {Json(false), true}, {Json(false), true}},
      {Json(2), {Json(2), false}, {Json(2), false}},
      {Json(0.5), {Json(0.5), false}, {Json(0.5), false}},
      {Json(" TRUE "), {Json(true), true}, {Json(true), true}},
      {Json("0"), {Json(false), true}, {Json(false), true}},
      {Json("Yes"), {Json("Yes"), false}, {Json(true), true}},
      {Json("t"), {Json("t"), false}, {Json(true), true}},
      {Json("N"), {Json("N"), false}, {Json(false), true}},
      {Json("no"), {Json("no"), false}, {Json(false), true}},
      {Json("on"), {Json("on"), false}, {Json("on"), false}},
      {Json(""), {Json(""), false}, {Json(""), false}},
      {Json(nullptr), {Json(nullptr), false}, {Json(nullptr), false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cast_boolean_literal(c.input, BooleanWords::strict), c.strict) << dump_json(c.input);
    EXPECT_EQ(cast_boolean_literal(c.input, BooleanWords::lenient), c.lenient) << dump_json(c.input);
  }
}

TEST(Casts, Integer) {
  // Single underscores between digits are allowed and leading zeros are accepted. Blank text
  // becomes "" with ok true, and whole floats become integers. The signed 64-bit limits parse,
  // while one past the maximum fails and keeps the text.
  const std::vector<CastCase> cases = {
      {Json("42"), Json(42), true},
      {Json(" -7 "), Json(-7), true},
      {Json("+5"), Json(5), true},
      {Json("1_000"), Json(1000), true},
      {Json("007"), Json(7), true},
      {Json("1__000"), Json("1__000"), false},
      {Json("_1"), Json("_1"), false},
      {Json("1_"), Json("1_"), false},
      {Json(" 4.0 "), Json(" 4.0 "), false},
      {Json("1 day"), Json("1 day"), false},
      {Json("-"), Json("-"), false},
      {Json(""), Json(""), true},
      {Json("   "), Json(""), true},
      {Json(4.0), Json(4), true},
      {Json(-3.0), Json(-3), true},
      {Json(4.5), Json(4.5), false},
      {Json(1e300), Json(1e300), false},
      {Json(12), Json(12), true},
      {Json(true), Json(true), false},
      {Json(nullptr), Json(nullptr), false},
      {Json("9223372036854775807"), Json(9223372036854775807LL), true},
      {Json("-9223372036854775808"), Json(static_cast<long long>(-9223372036854775807LL - 1)), true},
      {Json("9223372036854775808"), Json("9223372036854775808"), false},
  };
  for (const auto& c : cases) {
    CastResult result = cast_integer_literal(c.input);
    EXPECT_EQ(result.value, c.value) << dump_json(c.input);
    EXPECT_EQ(result.ok, c.ok) << dump_json(c.input);
  }
}

TEST(Casts, Numeric) {
  // Strings become doubles: "1e-999" underflows to 0 and succeeds, while "1e999" overflows and
  // fails. inf, nan, a lone "." or "1e" and a decimal comma are refused, and JSON integers stay
  // integers.
  const std::vector<CastCase> cases = {
      {Json("12"), Json(12.0), true},
      {Json(" -1.5e3 "), Json(-1500.0), true},
      {Json(".5"), Json(0.5), true},
      {Json("5."), Json(5.0), true},
      {Json("1_000.25"), Json(1000.25), true},
      {Json("1e-999"), Json(0.0), true},
      {Json("abc"), Json("abc"), false},
      {Json("1e999"), Json("1e999"), false},
      {Json("inf"), Json("inf"), false},
      {Json("nan"), Json("nan"), false},
      {Json("."), Json("."), false},
      {Json("1e"), Json("1e"), false},
      {Json("1,5"), Json("1,5"), false},
      {Json(""), Json(""), true},
      {Json(7), Json(7), true},
      {Json(2.5), Json(2.5), true},
      {Json(false), Json(false), false},
  };
  for (const auto& c : cases) {
    CastResult result = cast_numeric_literal(c.input);
    EXPECT_EQ(result.value, c.value) << dump_json(c.input);
    EXPECT_EQ(result.ok, c.ok) << dump_json(c.input);
  }
  // A whole floating result keeps its fractional form in the store.
  EXPECT_EQ(util::dump_json(cast_numeric_literal(Json("12")).value), "12.0");
}

TEST(Casts, ConvertByType) {
  struct Case {
    Json value;
    const char* type;
    CastOptions options;
    CastResult expected;
  };
  constexpr CastOptions k_strict{};
  // Designated initializers change one option and leave the other at its default.
  constexpr CastOptions k_lenient{.boolean_words = BooleanWords::lenient};
  constexpr CastOptions k_floats{.whole_numbers = NumericWholeNumbers::as_float};
  // Null becomes "" and an empty type casts to text, with true as "True". interval is cast as
  // integer, so "1 day" fails. bytea keeps values as text. numeric keeps 12 an integer unless
  // whole numbers are set to float. A failed cast to bigint or numeric returns the value as text,
  // such as "3.5" and "True".
  const std::vector<Case> cases = {
      {Json(nullptr), "bigint", k_strict, {Json(""), true}},
      {Json(""), "boolean", k_strict, {Json(""), true}},
      {Json(5), "", k_strict, {Json("5"), true}},
      {Json(2.5), "varchar(10)", k_strict, {Json("2.5"), true}},
      {Json(true), "text", k_strict, {Json("True"), true}},
      {Json("1 day"), "interval", k_strict, {Json("1 day"), false}},
      {Json("Yes"), "boolean", k_strict, {Json("Yes"), false}},
      {Json("Yes"), "boolean", k_lenient, {Json(true), true}},
      {Json("12"), "int8", k_strict, {Json(12), true}},
      {Json(3.0), "numeric(10,2)", k_strict, {Json(3.0), true}},
      {Json(3.5), "bigint", k_strict, {Json("3.5"), false}},
      {Json("x"), "bytea", k_strict, {Json("x"), true}},
      {Json(10), "bytea", k_strict, {Json("10"), true}},
      {Json(12), "numeric", k_strict, {Json(12), true}},
      {Json(12), "numeric", k_floats, {Json(12.0), true}},
      {Json("12"), "real", k_strict, {Json(12.0), true}},
      {Json(" 1_000 "), "float8", k_floats, {Json(1000.0), true}},
      {Json("1e400"), "double precision", k_floats, {Json("1e400"), false}},
      {Json(true), "numeric", k_floats, {Json("True"), false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cast_value_by_type(c.value, c.type, c.options), c.expected)
        << dump_json(c.value) << " as " << c.type;
  }
}

}  // namespace
}  // namespace korvel::logic
