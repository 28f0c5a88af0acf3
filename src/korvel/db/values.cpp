/*
 * Turns catalog type descriptions into upper-case spellings, and PostgreSQL text-format cell
 * values into JSON. render_column_type picks a spelling by type kind and schema. It sends built-in
 * types through render_builtin_type, which rewrites character, numeric and date/time spellings.
 * value_kind_for_type maps a type OID to a ValueKind, and convert_value uses that kind to parse
 * the cell. Each conversion falls back to the original text when its parse fails.
 */
#include "korvel/db/values.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "korvel/util/utf8.hpp"

namespace korvel::db {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) {
  // Empty text is not all digits, so "()" is rejected as a precision and empty date or offset
  // fields fail.
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// "(n)" right at the start of `text`: returns n's digits and consumes them.
std::optional<std::string> take_precision(std::string_view& text) {
  if (text.empty() || text.front() != '(') return std::nullopt;
  const auto close = text.find(')');
  if (close == std::string_view::npos || !all_digits(text.substr(1, close - 1))) return std::nullopt;
  std::string digits(text.substr(1, close - 1));
  // Consumes through the ")" so the caller sees only the zone clause: "(3) with time zone" leaves
  // " with time zone".
  text.remove_prefix(close + 1);
  return digits;
}

// timestamp and time spellings of format_type(): "time[(n)] with[out] time zone".
std::optional<std::string> render_datetime(std::string_view lower) {
  const bool is_timestamp = util::starts_with(lower, "timestamp");
  // The timestamp test comes first because "timestamp" also starts with "time".
  const bool is_time = !is_timestamp && util::starts_with(lower, "time");
  if (!is_timestamp && !is_time) return std::nullopt;
  // 9 and 4 are the lengths of "timestamp" and "time".
  std::string_view rest = lower.substr(is_timestamp ? 9 : 4);
  const auto precision = take_precision(rest);
  bool with_zone;
  if (rest == " with time zone") {
    with_zone = true;
  } else if (rest == " without time zone" || rest.empty()) {
    with_zone = false;
  } else {
    // Any other tail makes render_builtin_type fall back to plain upper-casing.
    return std::nullopt;
  }
  if (is_timestamp) {
    if (!precision) return with_zone ? "TIMESTAMP WITH TIME ZONE" : "TIMESTAMP WITHOUT TIME ZONE";
    // The short spellings keep the precision and still read as timestamp / timestamp_tz.
    return (with_zone ? "TIMESTAMPTZ(" : "TIMESTAMP(") + *precision + ")";
  }
  // "time(3) with time zone" gives "TIME(3) WITH TIME ZONE"; without a zone the clause is dropped,
  // giving "TIME(3)".
  std::string out = precision ? "TIME(" + *precision + ")" : std::string("TIME");
  if (with_zone) out += " WITH TIME ZONE";
  return out;
}

}  // namespace

std::string render_builtin_type(std::string_view formatted) {
  std::string_view base = formatted;
  std::string suffix;
  // Each trailing "[]" moves to the suffix and is re-added after rendering: "numeric(10,2)[]"
  // gives "NUMERIC(10, 2)[]".
  while (util::ends_with(base, "[]")) {
    base.remove_suffix(2);
    suffix += "[]";
  }
  // A quoted name ("char") differs from its unquoted upper-case spelling.
  if (base.find('"') != std::string_view::npos) return std::string(formatted);
  const std::string lower = util::ascii_lower(base);
  std::string_view view = lower;

  // 17 is the length of "character varying"; the rest is its modifier, so "(255)" gives
  // "VARCHAR(255)".
  if (util::starts_with(view, "character varying")) {
    return "VARCHAR" + util::ascii_upper(view.substr(17)) + suffix;
  }
  // Matches only "character" or "character(n)". "character varying" was already taken above.
  // substr(9) keeps "(n)" or nothing.
  if (view == "character" || util::starts_with(view, "character(")) {
    return "CHAR" + std::string(view.substr(9)) + suffix;
  }
  if (util::starts_with(view, "numeric(") && util::ends_with(view, ")")) {
    // Strips "numeric(" and ")" and re-joins the comma-separated parts with ", ": "numeric(10,2)"
    // gives "NUMERIC(10, 2)".
    const auto parts = util::split(view.substr(8, view.size() - 9), ',');
    return "NUMERIC(" + util::join(parts, ", ") + ")" + suffix;
  }
  if (auto datetime = render_datetime(view)) return *datetime + suffix;
  return util::ascii_upper(base) + suffix;
}

RenderedType render_column_type(const TypeDescriptor& type) {
  RenderedType out;
  const std::string suffix = type.is_array ? "[]" : "";
  if (type.kind == 'e') {
    out.import_form = type.type_schema + "." + type.type_name + suffix;
    if (!type.is_array) {
      out.enum_schema = type.type_schema;
      out.enum_name = type.type_name;
    }
  } else if (type.type_schema == "pg_catalog") {
    // Built-in types take their "[]" from the formatted text, not from is_array.
    out.import_form = render_builtin_type(type.formatted);
  } else if (type.kind == 'b') {
    // A base type of an extension (citext) is named like a built-in one: a qualified name in
    // the store reads as an enum.
    out.import_form = util::ascii_upper(type.type_name) + suffix;
  } else {
    // Composite and range types: their qualified name as created.
    out.import_form = type.type_schema + "." + type.type_name + suffix;
  }
  out.compare_form = out.import_form;
  return out;
}

ValueKind value_kind_for_type(std::uint32_t type_oid) {
  switch (type_oid) {
    case 16:  // bool
      return ValueKind::boolean;
    case 20:  // int8
    case 21:  // int2
    case 23:  // int4
    case 26:  // oid
      return ValueKind::integer;
    case 1700:  // numeric
      return ValueKind::decimal;
    case 700:  // float4
    case 701:  // float8
      return ValueKind::floating;
    case 1083:  // time
    case 1266:  // timetz
    case 1114:  // timestamp
    case 1184:  // timestamptz
      return ValueKind::temporal;
    default:
      return ValueKind::text;
  }
}

util::Json convert_value(std::string_view text, ValueKind kind) {
  switch (kind) {
    case ValueKind::boolean:
      if (text == "t") return util::Json(true);
      if (text == "f") return util::Json(false);
      return util::Json(text);
    case ValueKind::integer: {
      std::int64_t value = 0;
      // The whole text must be consumed. "12abc", or a value outside the int64 range, stays text.
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size()) return util::Json(value);
      return util::Json(text);
    }
    case ValueKind::decimal:
    case ValueKind::floating: {
      // strtod needs a NUL-terminated string, which a string_view does not guarantee.
      const std::string copy(text);
      char* end = nullptr;
      // Cleared so the ERANGE test below reflects only this call.
      errno = 0;
      const double value = std::strtod(copy.c_str(), &end);
      // Empty text or trailing characters keep the text. strtod also accepts "NaN" and "Infinity"
      // spellings.
      if (copy.empty() || end != copy.c_str() + copy.size()) return util::Json(text);
      // Overflow of a finite decimal keeps its exact text; underflow is a plain zero.
      if (errno == ERANGE && std::isinf(value)) return util::Json(text);
      return util::Json(value);
    }
    case ValueKind::temporal:
      return util::Json(normalize_temporal_text(text));
    case ValueKind::text:
      break;
  }
  return util::Json(text);
}

std::string normalize_temporal_text(std::string_view text) {
  std::string_view rest = text;
  std::string out;
  // Optional date part: exactly four year digits (Python's datetime range), then a blank.
  if (rest.size() >= 11 && rest[4] == '-' && rest[7] == '-' && rest[10] == ' ') {
    const auto date = rest.substr(0, 10);
    // The separators alone are not enough; each date field must be all digits.
    if (!all_digits(date.substr(0, 4)) || !all_digits(date.substr(5, 2)) || !all_digits(date.substr(8, 2))) {
      return std::string(text);
    }
    out.append(date).push_back(' ');
    rest.remove_prefix(11);
  }
  // The time must begin with exactly "HH:MM:SS", so a one-digit hour returns the input unchanged.
  if (rest.size() < 8 || rest[2] != ':' || rest[5] != ':' || !all_digits(rest.substr(0, 2)) ||
      !all_digits(rest.substr(3, 2)) || !all_digits(rest.substr(6, 2))) {
    return std::string(text);
  }
  out.append(rest.substr(0, 8));
  rest.remove_prefix(8);
  if (!rest.empty() && rest.front() == '.') {
    std::size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    std::string fraction(rest.substr(1, n - 1));
    // A bare "." or more than six digits returns the input. Otherwise the fraction is
    // right-padded: ".25" becomes ".250000".
    if (fraction.empty() || fraction.size() > 6) return std::string(text);
    fraction.resize(6, '0');
    out.append(".").append(fraction);
    rest.remove_prefix(n);
  }
  // A value without a zone ends here.
  if (rest.empty()) return out;
  // Zone offset: +HH, +HH:MM or +HH:MM:SS.
  if (rest.front() != '+' && rest.front() != '-') return std::string(text);
  const char sign = rest.front();
  rest.remove_prefix(1);
  // Hours, minutes and seconds. Minutes default to "00", so "+05" becomes "+05:00".
  std::string parts[3] = {"", "00", ""};
  for (int i = 0; i < 3 && !rest.empty(); ++i) {
    if (i > 0) {
      // Groups after the first need a ":", so "+0530" returns the input unchanged.
      if (rest.front() != ':') return std::string(text);
      rest.remove_prefix(1);
    }
    if (rest.size() < 2 || !all_digits(rest.substr(0, 2))) return std::string(text);
    parts[i] = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  // A bare sign leaves the hours empty, and text after a third group is rejected.
  if (!rest.empty() || parts[0].empty()) return std::string(text);
  out.push_back(sign);
  out.append(parts[0]).append(":").append(parts[1]);
  // Zero seconds are dropped: "-03:30:00" becomes "-03:30".
  if (!parts[2].empty() && parts[2] != "00") out.append(":").append(parts[2]);
  return out;
}

}  // namespace korvel::db
