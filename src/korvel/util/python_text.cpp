/*
 * Reproduces Python's text forms for strings, floats and values that come from JSON.
 * append_python_repr walks UTF-8 text one decoded character at a time and picks for each an escape
 * or its original bytes; the list and value forms build on it. python_float_repr reshapes the
 * shortest scientific digits from to_chars into Python's positional or exponent layout.
 * value_text_form and python_truthy switch on the same Json types but give plain text or truth.
 */
#include "korvel/util/python_text.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>

#include "korvel/util/json.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::util {
namespace {

// Python's str.isprintable() for one character. The space is the one separator it keeps.
bool is_printable(char32_t c) {
  // ASCII is settled without the table: only 0x20..0x7e count, so tab, newline and DEL do not.
  if (c < 0x80) return c >= 0x20 && c < 0x7f;
  // Other code points go by Unicode general category; the listed ones are control, format,
  // surrogate, private-use, unassigned and separator categories.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, char32_t c, int digits) {
  static constexpr char k_hex[] = "0123456789abcdef";
  // Writes exactly `digits` hex digits, most significant first: c 0x7 with digits 2 gives "07".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += k_hex[(c >> shift) & 0xf];
}

void append_escape(std::string& out, char32_t c) {
  if (c <= 0xff) {
    out += "\\x";
    append_hex(out, c, 2);
  } else if (c <= 0xffff) {
    out += "\\u";
    append_hex(out, c, 4);
  } else {
    out += "\\U";
    append_hex(out, c, 8);
  }
}

}  // namespace

void append_python_repr(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  // Example: it's (a single quote, no double) is wrapped in double quotes; text with both kinds
  // stays in single quotes and escapes each single quote.
  const char quote = has_single && text.find('"') == std::string_view::npos ? '"' : '\'';
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (!ch.valid) {
      out += "\\udc";
      append_hex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (ch.code_point == static_cast<char32_t>(quote) || ch.code_point == '\\') {
      out += '\\';
      // Only the quote or a backslash reaches this branch, both ASCII, so the cast to char keeps
      // them.
      out += static_cast<char>(ch.code_point);
    } else if (ch.code_point == '\t') {
      out += "\\t";
    } else if (ch.code_point == '\n') {
      out += "\\n";
    } else if (ch.code_point == '\r') {
      out += "\\r";
    } else if (is_printable(ch.code_point)) {
      // Printable characters keep their original UTF-8 bytes instead of being re-encoded.
      out.append(text.substr(i, ch.length));
    } else {
      append_escape(out, ch.code_point);
    }
    i += ch.length;
  }
  out += quote;
}

std::string python_repr(std::string_view text) {
  std::string out;
  // Two extra for the quotes; escapes may still grow the string past this.
  out.reserve(text.size() + 2);
  append_python_repr(out, text);
  return out;
}

std::string python_list_str(std::span<const std::string> items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append_python_repr(out, items[i]);
  }
  return out + "]";
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from to_chars; Python then picks the notation by the
  // decimal exponent alone.
  char buf[64];
  // Scientific to_chars without a precision gives the shortest digits that read back the same:
  // 1234.5 becomes "1.2345e+03".
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(ptr - buf));
  // Example: -0.0 comes out as "-0e+00", giving sign "-", digits "0" and exponent 0, hence "-0.0"
  // below.
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::string_view exponent_text = sci.substr(epos + 1);
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
  // Example: digits "12345" with exponent 3 give decpt 4 and "1234.5"; 0.0001 gives decpt -3 and
  // "0.0001"; 1e16 gives decpt 17 and takes the exponent form.
  const int decpt = exponent + 1;  // position of the decimal point relative to the digits
  std::string out = negative ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits.front();
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  // The exponent takes at least two digits, as in "1e-05".
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

void append_python_value_repr(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      out += "None";
      return;
    case Json::Type::boolean:
      out += value.as_bool() ? "True" : "False";
      return;
    case Json::Type::integer:
      out += std::to_string(value.as_int());
      return;
    case Json::Type::number:
      out += python_float_repr(value.as_float());
      return;
    case Json::Type::string:
      append_python_repr(out, value.as_string());
      return;
    case Json::Type::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_python_value_repr(out, item);
      }
      out += ']';
      return;
    }
    case Json::Type::object: {
      out += '{';
      bool first = true;
      // Members come out in as_object's order, keys in str repr form.
      for (const auto& member : value.as_object()) {
        if (!first) out += ", ";
        first = false;
        append_python_repr(out, member.key);
        out += ": ";
        append_python_value_repr(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

std::string python_value_repr(const Json& value) {
  std::string out;
  append_python_value_repr(out, value);
  return out;
}

std::string value_text_form(const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      // Null gives empty text here, unlike the "None" of python_value_repr.
      return {};
    case Json::Type::boolean:
      return value.as_bool() ? "True" : "False";
    case Json::Type::integer:
      return std::to_string(value.as_int());
    case Json::Type::number:
      return python_float_repr(value.as_float());
    case Json::Type::string:
      return value.as_string();
    default:
      // Arrays and objects become JSON text from dump_json, not Python repr.
      return dump_json(value);
  }
}

bool python_truthy(const Json& value) {
  switch (value.type()) {
    case Json::Type::null:
      return false;
    case Json::Type::boolean:
      return value.as_bool();
    case Json::Type::integer:
      return value.as_int() != 0;
    case Json::Type::number:
      // -0.0 compares equal to 0.0, so it is false, as in Python.
      return value.as_float() != 0.0;
    case Json::Type::string:
      return !value.as_string().empty();
    case Json::Type::array:
      return !value.as_array().empty();
    case Json::Type::object:
      return !value.as_object().empty();
  }
  // Reached only for a type value outside the listed enumerators.
  return false;
}

}  // namespace korvel::util
