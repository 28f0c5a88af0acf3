#pragma once

#include <string>
#include <string_view>

#include "korvel/util/json.hpp"

namespace korvel::logic {

// Canonical PostgreSQL type tokens: the spellings of one type compare equal through them.
inline constexpr std::string_view CANONICAL_JSON = "json";
inline constexpr std::string_view CANONICAL_JSONB = "jsonb";
inline constexpr std::string_view CANONICAL_TIMESTAMP = "timestamp";
inline constexpr std::string_view CANONICAL_TIMESTAMP_TZ = "timestamp_tz";
inline constexpr std::string_view CANONICAL_INTEGER = "integer";
inline constexpr std::string_view CANONICAL_SMALLINT = "smallint";
inline constexpr std::string_view CANONICAL_BIGINT = "bigint";
inline constexpr std::string_view CANONICAL_UUID = "uuid";
inline constexpr std::string_view CANONICAL_SERIAL4 = "serial4";
inline constexpr std::string_view CANONICAL_SERIAL8 = "serial8";

// Trimmed, lower-cased, inner whitespace runs collapsed to one space:
// "  Character   VARYING(10) " -> "character varying(10)".
std::string normalize_type_name(std::string_view value);

// The canonical token of a type spelling ("TIMESTAMP WITH TIME ZONE" -> "timestamp_tz"), or ""
// when the text is empty or no known spelling.
std::string canonicalize_postgres_type_token(std::string_view value);

// The canonical token when there is one, else the normalised name without any whitespace
// ("VARCHAR (255)" -> "varchar(255)").
std::string normalize_type_for_comparison(std::string_view value);

// Same comparison form, or a compatible serial/integer pair. "varchar(255)" and
// "character varying(255)" are different.
bool postgres_types_equivalent(std::string_view expected, std::string_view actual);

// Type classes, tested on the normalised name.
bool is_string_type(std::string_view type_name);
bool is_boolean_type(std::string_view type_name);
bool is_integer_type(std::string_view type_name);
bool is_numeric_type(std::string_view type_name);

// Result of a literal cast: the converted value on success, the input unchanged (or as noted
// per cast) on failure.
struct CastResult {
  util::Json value;
  bool ok = false;
  bool operator==(const CastResult&) const = default;
};

enum class BooleanWords { strict, lenient };

// Booleans pass; numbers 0/1 give false/true; texts are trimmed, lower-cased and matched
// against the true/false words (strict: "true"/"1", "false"/"0"; lenient adds "t", "y", "yes",
// "f", "n", "no").
CastResult cast_boolean_literal(const util::Json& value, BooleanWords words);
// Integers pass; whole floats become integers; texts parse as decimal integers (sign, single
// underscores between digits); "" stays "". Values beyond 64 bits fail.
CastResult cast_integer_literal(const util::Json& value);
// Numbers pass unchanged; texts parse as floating numbers (decimal or exponent notation,
// sign, underscores between digits); "" stays "". Infinity and NaN are refused because the
// store's JSON has no form for them.
CastResult cast_numeric_literal(const util::Json& value);

// What a numeric column makes of a whole number.
enum class NumericWholeNumbers {
  keep,      // 12 stays 12; "12" gives 12.0
  as_float,  // 12 and "12" both give 12.0, as a float column of a database reports them
};

struct CastOptions {
  BooleanWords boolean_words = BooleanWords::strict;
  NumericWholeNumbers whole_numbers = NumericWholeNumbers::keep;
};

// Converts one reference-data value by its column type: "" for null or ""; then the first
// matching class decides (text incl. an empty type, boolean, integer, numeric). A value that
// does not cast is kept as its text form (util::value_text_form) with `ok` false; a type of no
// class gives the text form with `ok` true.
CastResult cast_value_by_type(const util::Json& value, std::string_view type_name,
                              const CastOptions& options);

}  // namespace korvel::logic
