#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::db {

// What the catalog says about a column's type, after a domain has been replaced by its base
// type and an array by its element type.
struct TypeDescriptor {
  std::string formatted;  // format_type() of the (domain-resolved) type: "character varying(20)[]"
  bool is_array = false;
  char kind = 'b';          // pg_type.typtype of the element: 'b' base, 'e' enum, 'c' composite...
  std::string type_schema;  // schema and name of the element type
  std::string type_name;
};

struct RenderedType {
  // Upper case with modifiers: "VARCHAR(255)", "NUMERIC(10, 2)", "TIMESTAMP WITH TIME ZONE";
  // an enum as "schema.enum"; an array with a "[]" suffix.
  std::string import_form;
  // The spelling of a column definition that the SSOT type texts are compared with. The two
  // forms coincide today; callers keep to the one they are specified against.
  std::string compare_form;
  // Set for an enum column (not for an array of enums).
  std::optional<std::string> enum_schema;
  std::optional<std::string> enum_name;
};

RenderedType render_column_type(const TypeDescriptor& type);

// Upper-case rendering of a built-in type as format_type() spells it:
// "character varying(255)" -> "VARCHAR(255)", "numeric(10,2)" -> "NUMERIC(10, 2)",
// "timestamp(3) with time zone" -> "TIMESTAMPTZ(3)". Unknown spellings are upper-cased.
std::string render_builtin_type(std::string_view formatted);

// How a row value of a PostgreSQL type becomes JSON.
enum class ValueKind {
  text,      // returned as its text
  boolean,   // JSON true/false
  integer,   // JSON integer
  decimal,   // numeric: JSON floating number (exact decimals become floats)
  floating,  // real, double precision: JSON floating number
  temporal,  // time, timetz, timestamp, timestamptz: normalised text (see below)
};

// Kind of a built-in type OID; anything else (dates, uuids, enums, json, arrays...) is text.
ValueKind value_kind_for_type(std::uint32_t type_oid);

// The JSON value of one non-null cell in PostgreSQL's text output (DateStyle ISO). Numbers
// that do not parse (out of range) stay text.
util::Json convert_value(std::string_view text, ValueKind kind);

// Date and time text in the form the SSOT stores: "YYYY-MM-DD HH:MM:SS", six fractional digits
// when there are sub-second parts, and a zone offset as "+HH:MM" (seconds added when not zero).
// Values outside that shape (infinity, BC dates, years past 9999) are returned unchanged.
std::string normalize_temporal_text(std::string_view text);

}  // namespace korvel::db
