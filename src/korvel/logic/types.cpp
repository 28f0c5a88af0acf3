/*
 * Normalises PostgreSQL type names and converts cell values to the JSON form a column type calls
 * for. Names are lower-cased and whitespace-collapsed, then mapped through a spelling table or
 * timestamp precision patterns to canonical tokens; comparison also equates serial with its
 * integer type. Classification predicates decide by substring or prefix, and cast_value_by_type
 * tries them in string, boolean, integer, numeric order, returning text for other types and for
 * failed casts. Integer and float texts follow Python literal syntax, underscores included, and
 * floats are parsed in the C locale.
 */
#include "korvel/logic/types.hpp"

#include <locale.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "korvel/util/python_text.hpp"
#include "korvel/util/regex.hpp"
#include "korvel/util/utf8.hpp"
#include "korvel/util/whitespace.hpp"

namespace korvel::logic {
namespace {

struct Spelling {
  std::string_view spelling;
  std::string_view token;
};

// Matched exactly against the normalised name, so "Timestamp  With Time Zone" resolves after
// lower-casing and whitespace collapsing; "serial" and "serial4" share one token.
constexpr std::array k_spellings = {
    Spelling{"json", CANONICAL_JSON},
    Spelling{"jsonb", CANONICAL_JSONB},
    Spelling{"timestamp", CANONICAL_TIMESTAMP},
    Spelling{"timestamp without time zone", CANONICAL_TIMESTAMP},
    Spelling{"timestamp_tz", CANONICAL_TIMESTAMP_TZ},
    Spelling{"timestamp with time zone", CANONICAL_TIMESTAMP_TZ},
    Spelling{"timestamptz", CANONICAL_TIMESTAMP_TZ},
    Spelling{"int", CANONICAL_INTEGER},
    Spelling{"int4", CANONICAL_INTEGER},
    Spelling{"integer", CANONICAL_INTEGER},
    Spelling{"int2", CANONICAL_SMALLINT},
    Spelling{"smallint", CANONICAL_SMALLINT},
    Spelling{"int8", CANONICAL_BIGINT},
    Spelling{"bigint", CANONICAL_BIGINT},
    Spelling{"uuid", CANONICAL_UUID},
    Spelling{"serial", CANONICAL_SERIAL4},
    Spelling{"serial4", CANONICAL_SERIAL4},
    Spelling{"bigserial", CANONICAL_SERIAL8},
    Spelling{"serial8", CANONICAL_SERIAL8},
};

// E.g. "timestamp(3)" resolves to the plain timestamp token.
const util::Regex& timestamp_precision_pattern() {
  static const util::Regex pattern(R"(^timestamp\(\d+\)$)");
  return pattern;
}

const util::Regex& timestamp_tz_precision_pattern() {
  static const util::Regex pattern(
      R"(^(?:timestampz|timestamptz)\(\d+\)$|^timestamp with time zone\(\d+\)$)");
  return pattern;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (auto prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Python's digit grouping: single underscores only between two digits. Returns the digits
// without underscores, or nothing when the grouping is invalid or there are no digits.
std::optional<std::string> strip_digit_underscores(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::string out;
  out.reserve(digits.size());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    char c = digits[i];
    if (c == '_') {
      if (i == 0 || i + 1 == digits.size() || !is_ascii_digit(digits[i - 1]) ||
          !is_ascii_digit(digits[i + 1])) {
        return std::nullopt;
      }
      continue;
    }
    if (!is_ascii_digit(c)) return std::nullopt;
    out += c;
  }
  return out;
}

// An optional sign, then digits with Python grouping; e.g. "-9223372036854775808" fits,
// "9223372036854775808" is rejected.
std::optional<std::int64_t> parse_python_int(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  auto digits = strip_digit_underscores(text);
  if (!digits) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t value = 0;
  for (char c : *digits) {
    int d = c - '0';
    // Rejects when the next step, value * 10 - d, would pass below the int64 minimum.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so an unsigned text of that magnitude overflows.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// Python float() syntax for finite values: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// with underscores allowed between digits.
std::optional<double> parse_python_float(std::string_view text) {
  std::string clean;
  std::size_t i = 0;
  auto take_sign = [&] {
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) clean += text[i++];
  };
  auto take_digits = [&]() -> std::optional<bool> {
    std::size_t start = i;
    while (i < text.size() && (is_ascii_digit(text[i]) || text[i] == '_')) ++i;
    if (i == start) return false;
    auto digits = strip_digit_underscores(text.substr(start, i - start));
    if (!digits) return std::nullopt;
    clean += *digits;
    return true;
  };
  take_sign();
  auto integer_part = take_digits();
  if (!integer_part) return std::nullopt;
  bool fraction_part = false;
  if (i < text.size() && text[i] == '.') {
    clean += text[i++];
    auto fraction = take_digits();
    if (!fraction) return std::nullopt;
    fraction_part = *fraction;
  }
  if (!*integer_part && !fraction_part) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // The exponent marker is normalised so strtod sees one form.
    clean += 'e';
    ++i;
    take_sign();
    auto exponent = take_digits();
    if (!exponent || !*exponent) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  // A C numeric locale makes '.' the decimal point whatever the process locale; it is created once
  // and reused.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  double value = strtod_l(clean.c_str(), &end, c_locale);
  // Overflow such as "1e400" yields infinity and is rejected, so only finite values are returned.
  if (end != clean.c_str() + clean.size() || std::isinf(value) || std::isnan(value)) return std::nullopt;
  return value;
}

// E.g. 3.0 gives 3, 3.5 gives nothing, and 9.3e18 is beyond int64 and gives nothing.
std::optional<std::int64_t> whole_float_to_int(double value) {
  if (!std::isfinite(value) || value != std::floor(value)) return std::nullopt;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (value >= 9223372036854775808.0 || value < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace

std::string normalize_type_name(std::string_view value) {
  return util::collapse_whitespace(util::py_lower(value));
}

// Unknown or blank names give an empty token, which callers treat as "no canonical form".
std::string canonicalize_postgres_type_token(std::string_view value) {
  std::string normalized = normalize_type_name(value);
  if (normalized.empty()) return {};
  for (const auto& entry : k_spellings) {
    if (normalized == entry.spelling) return std::string(entry.token);
  }
  if (timestamp_precision_pattern().matches_start(normalized)) return std::string(CANONICAL_TIMESTAMP);
  if (timestamp_tz_precision_pattern().matches_start(normalized)) return std::string(CANONICAL_TIMESTAMP_TZ);
  return {};
}

// Unknown types compare with all whitespace removed, so "varchar (10)" equals "varchar(10)".
std::string normalize_type_for_comparison(std::string_view value) {
  std::string token = canonicalize_postgres_type_token(value);
  if (!token.empty()) return token;
  return util::remove_whitespace(normalize_type_name(value));
}

// Serial4 equals integer and serial8 equals bigint in either order; serial4 against bigint stays
// unequal.
bool postgres_types_equivalent(std::string_view expected, std::string_view actual) {
  std::string left = normalize_type_for_comparison(expected);
  std::string right = normalize_type_for_comparison(actual);
  if (left == right) return true;
  auto pair_is = [&](std::string_view a, std::string_view b) {
    return (left == a && right == b) || (left == b && right == a);
  };
  return pair_is(CANONICAL_SERIAL4, CANONICAL_INTEGER) || pair_is(CANONICAL_SERIAL8, CANONICAL_BIGINT);
}

// An empty type name counts as text; substring matching makes "timestamp" and "date" text types as
// well.
bool is_string_type(std::string_view type_name) {
  std::string name = normalize_type_name(type_name);
  if (name.empty()) return true;
  return contains_any(name, {"char", "text", "json", "uuid", "xml", "date", "time"});
}

bool is_boolean_type(std::string_view type_name) {
  std::string name = normalize_type_name(type_name);
  return !name.empty() && name.find("bool") != std::string::npos;
}

// Prefix matching, so "int4" and "bigserial" qualify.
bool is_integer_type(std::string_view type_name) {
  std::string name = normalize_type_name(type_name);
  if (name.empty()) return false;
  return starts_with_any(name, {"int", "integer", "bigint", "smallint", "serial", "bigserial"});
}

// Substring matching, so "double precision" and "numeric(10,2)" qualify.
bool is_numeric_type(std::string_view type_name) {
  std::string name = normalize_type_name(type_name);
  if (name.empty()) return false;
  return contains_any(name, {"decimal", "numeric", "number", "float", "double", "real"});
}

// Numbers convert only when exactly 0 or 1; e.g. 2 comes back unchanged with ok false. Strict
// words accept only true/false/1/0, lenient also t/f, y/n and yes/no, in any case after stripping.
CastResult cast_boolean_literal(const util::Json& value, BooleanWords words) {
  if (value.is_bool()) return {value, true};
  if (value.is_number()) {
    double number = value.as_double();
    if (number == 0.0) return {util::Json(false), true};
    if (number == 1.0) return {util::Json(true), true};
    return {value, false};
  }
  if (value.is_string()) {
    std::string text = util::py_lower(util::py_strip(value.as_string()));
    if (words == BooleanWords::strict) {
      if (text == "true" || text == "1") return {util::Json(true), true};
      if (text == "false" || text == "0") return {util::Json(false), true};
    } else {
      for (std::string_view word : {"1", "t", "y", "yes", "true"}) {
        if (text == word) return {util::Json(true), true};
      }
      for (std::string_view word : {"0", "f", "n", "no", "false"}) {
        if (text == word) return {util::Json(false), true};
      }
    }
  }
  return {value, false};
}

// Whole floats become ints (4.0 gives 4); a blank string gives "" with ok true; other strings need
// Python int syntax, so " 1_000 " gives 1000 and "1.0" fails.
CastResult cast_integer_literal(const util::Json& value) {
  if (value.is_int()) return {value, true};
  if (value.is_float()) {
    if (auto whole = whole_float_to_int(value.as_float()))
      return {util::Json(static_cast<long long>(*whole)), true};
    return {value, false};
  }
  if (value.is_string()) {
    std::string text = util::py_strip(value.as_string());
    if (text.empty()) return {util::Json(""), true};
    if (auto parsed = parse_python_int(text)) return {util::Json(static_cast<long long>(*parsed)), true};
  }
  return {value, false};
}

// Numbers pass through as they are, ints included, while strings parse as floats, so "5" gives
// 5.0.
CastResult cast_numeric_literal(const util::Json& value) {
  if (value.is_number()) return {value, true};
  if (value.is_string()) {
    std::string text = util::py_strip(value.as_string());
    if (text.empty()) return {util::Json(""), true};
    if (auto parsed = parse_python_float(text)) return {util::Json(*parsed), true};
  }
  return {value, false};
}

// Null and "" always give "" with ok true. String types are checked first, so a "json" column is
// never cast; unknown types and failed casts return the value's text form.
CastResult cast_value_by_type(const util::Json& value, std::string_view type_name,
                              const CastOptions& options) {
  if (value.is_null() || (value.is_string() && value.as_string().empty())) return {util::Json(""), true};
  auto as_text = [&](bool ok) { return CastResult{util::Json(util::value_text_form(value)), ok}; };
  if (is_string_type(type_name)) return as_text(true);
  CastResult cast;
  if (is_boolean_type(type_name)) {
    cast = cast_boolean_literal(value, options.boolean_words);
  } else if (is_integer_type(type_name)) {
    cast = cast_integer_literal(value);
  } else if (is_numeric_type(type_name)) {
    cast = cast_numeric_literal(value);
    // Only an int input can reach here as an int, since parsed strings are doubles; the option
    // turns it into a float.
    if (cast.ok && cast.value.is_int() && options.whole_numbers == NumericWholeNumbers::as_float) {
      cast.value = util::Json(static_cast<double>(cast.value.as_int()));
    }
  } else {
    return as_text(true);
  }
  if (!cast.ok) return as_text(false);
  return cast;
}

}  // namespace korvel::logic
