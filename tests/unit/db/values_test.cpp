/*
 * Pins how server type names are rendered and how values read as text become Json.
 * render_builtin_type and render_column_type produce the type spelling used by the import.
 * convert_value parses text according to a ValueKind, the kind that value_kind_for_type assigns to
 * a type oid. normalize_temporal_text gives date and time text one stored form.
 */
#include "korvel/db/values.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace korvel::db {
namespace {

using util::Json;

// Names are upper-cased, character varying and character are shortened, numeric modifiers get a
// space after the comma and array suffixes follow the modifiers; a zone-less timestamp keeps its
// full spelling only without a precision, and with one it becomes TIMESTAMP(3) or TIMESTAMPTZ(6).
TEST(RenderTypeTest, BuiltinTypesInUpperCaseWithModifiers) {
  const struct {
    std::string formatted, rendered;
  } cases[] = {
      {"integer", "INTEGER"},
      {"bigint", "BIGINT"},
      {"character varying(255)", "VARCHAR(255)"},
      {"character varying", "VARCHAR"},
      {"character(3)", "CHAR(3)"},
      {"numeric(10,2)", "NUMERIC(10, 2)"},
      {"numeric", "NUMERIC"},
      {"timestamp without time zone", "TIMESTAMP WITHOUT TIME ZONE"},
      {"timestamp with time zone", "TIMESTAMP WITH TIME ZONE"},
      {"timestamp(3) without time zone", "TIMESTAMP(3)"},
      {"timestamp(6) with time zone", "TIMESTAMPTZ(6)"},
      {"time without time zone", "TIME"},
      {"time(2) with time zone", "TIME(2) WITH TIME ZONE"},
      {"double precision", "DOUBLE PRECISION"},
      {"jsonb", "JSONB"},
      {"interval year to month", "INTERVAL YEAR TO MONTH"},
      {"character varying(20)[]", "VARCHAR(20)[]"},
      {"numeric(5,1)[]", "NUMERIC(5, 1)[]"},
      {"\"char\"", "\"char\""},  // the one-byte type, not CHAR
      {"bit varying(4)", "BIT VARYING(4)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_builtin_type(c.formatted), c.rendered) << c.formatted;
}

// Kind 'e' without the array flag is the only case reported as an enum; enums and user types are
// qualified by type_schema even when the formatted text has no schema, and the pg_catalog varchar
// takes the builtin spelling. The import and compare forms agree in every case.
TEST(RenderTypeTest, EnumsAndUserTypesByQualifiedName) {
  const struct {
    TypeDescriptor type;
    std::string rendered;
    bool is_enum;
  } cases[] = {
      {{"app.order_status", false, 'e', "app", "order_status"}, "app.order_status", true},
      {{"order_status", false, 'e', "public", "order_status"}, "public.order_status", true},
      {{"app.order_status[]", true, 'e', "app", "order_status"}, "app.order_status[]", false},
      {{"app.address", false, 'c', "app", "address"}, "app.address", false},
      {{"character varying(9)", false, 'b', "pg_catalog", "varchar"}, "VARCHAR(9)", false},
  };
  for (const auto& c : cases) {
    const RenderedType rendered = render_column_type(c.type);
    EXPECT_EQ(rendered.import_form, c.rendered);
    EXPECT_EQ(rendered.compare_form, c.rendered);
    EXPECT_EQ(rendered.enum_name.has_value(), c.is_enum) << c.rendered;
    if (c.is_enum) {
      EXPECT_EQ(*rendered.enum_schema, c.type.type_schema);
      EXPECT_EQ(*rendered.enum_name, c.type.type_name);
    }
  }
}

// Empty text becomes an empty string whatever the kind; a decimal too large for a double, such as
// 1 followed by 400 zeros against a maximum near 1.8e308, is kept as its text.
TEST(ConvertValueTest, ValuesFollowTheirTypeKind) {
  const struct {
    std::string text;
    ValueKind kind;
    Json expected;
  } cases[] = {
      {"t", ValueKind::boolean, Json(true)},
      {"f", ValueKind::boolean, Json(false)},
      {"42", ValueKind::integer, Json(42)},
      {"-9223372036854775808", ValueKind::integer, Json(static_cast<long long>(INT64_MIN))},
      {"10.50", ValueKind::decimal, Json(10.5)},
      {"10", ValueKind::decimal, Json(10.0)},  // exact decimals are floats, even whole ones
      {"-0.001", ValueKind::decimal, Json(-0.001)},
      {"1.5e-10", ValueKind::floating, Json(1.5e-10)},
      {"1" + std::string(400, '0'), ValueKind::decimal, Json("1" + std::string(400, '0'))},
      {"2024-01-02", ValueKind::text, Json("2024-01-02")},
      {"2024-01-02 03:04:05.5+02", ValueKind::temporal, Json("2024-01-02 03:04:05.500000+02:00")},
      {"", ValueKind::text, Json("")},
      {"", ValueKind::integer, Json("")},
  };
  for (const auto& c : cases) EXPECT_EQ(convert_value(c.text, c.kind), c.expected) << c.text;
  // NaN and infinity are checked apart from the table because NaN never compares equal, even to
  // itself.
  EXPECT_TRUE(std::isnan(convert_value("NaN", ValueKind::decimal).as_float()));
  EXPECT_TRUE(std::isinf(convert_value("-Infinity", ValueKind::floating).as_float()));
}

// Fractions are padded to six digits and offsets to ±HH:MM, keeping offset seconds only when they
// are nonzero: +05:53:00 becomes +05:53 but +05:53:28 stays; values without a fraction or an
// offset pass unchanged.
TEST(ConvertValueTest, TemporalTextTakesTheStoredForm) {
  const struct {
    std::string text, expected;
  } cases[] = {
      {"2024-01-02 03:04:05", "2024-01-02 03:04:05"},
      {"2024-01-02 03:04:05.123", "2024-01-02 03:04:05.123000"},
      {"2024-01-02 03:04:05.123456", "2024-01-02 03:04:05.123456"},
      {"2024-01-02 03:04:05+00", "2024-01-02 03:04:05+00:00"},
      {"2024-01-02 03:04:05-03:30", "2024-01-02 03:04:05-03:30"},
      {"1890-01-01 00:00:00+05:53:28", "1890-01-01 00:00:00+05:53:28"},
      {"1890-01-01 00:00:00+05:53:00", "1890-01-01 00:00:00+05:53"},
      {"13:14:15", "13:14:15"},
      {"13:14:15.5-07", "13:14:15.500000-07:00"},
      {"24:00:00", "24:00:00"},
      // Outside the date range of the stored form: unchanged.
      {"infinity", "infinity"},
      {"-infinity", "-infinity"},
      {"0044-03-15 12:00:00 BC", "0044-03-15 12:00:00 BC"},
      {"12345-01-01 00:00:00", "12345-01-01 00:00:00"},
      {"2024-01-02 03:04:05.1234567", "2024-01-02 03:04:05.1234567"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_temporal_text(c.text), c.expected) << c.text;
}

// Each listed oid is pinned to its kind, and several different oids map to text; a failure prints
// the oid.
TEST(ConvertValueTest, TypeOidsMapToKinds) {
  const struct {
    std::uint32_t oid;
    ValueKind kind;
  } cases[] = {
      {16, ValueKind::boolean},    {20, ValueKind::integer},   {21, ValueKind::integer},
      {23, ValueKind::integer},    {1700, ValueKind::decimal}, {701, ValueKind::floating},
      {1184, ValueKind::temporal}, {1082, ValueKind::text},    {2950, ValueKind::text},
      {3802, ValueKind::text},     {25, ValueKind::text},      {1007, ValueKind::text},
  };
  for (const auto& c : cases) EXPECT_EQ(value_kind_for_type(c.oid), c.kind) << c.oid;
}

}  // namespace
}  // namespace korvel::db
