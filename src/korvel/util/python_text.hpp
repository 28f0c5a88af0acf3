#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvel::util {

class Json;

// Text forms that Python writes, for messages and files that must read as Python's own.

// repr() of a str: single quotes unless the text holds a single quote and no double quote;
// the quote in use and backslashes escaped; \t \n \r; other characters that Python does not
// count as printable (controls, format characters, separators other than the ASCII space,
// private use, unassigned) as \xhh, \uhhhh or \Uhhhhhhhh; printable non-ASCII kept as it is.
// A byte that is not part of valid UTF-8 is shown as \udchh, the way Python reads such a byte
// from a file name or an argument.
std::string python_repr(std::string_view text);
void append_python_repr(std::string& out, std::string_view text);

// str() of a list of str: "['a', \"it's\"]".
std::string python_list_str(std::span<const std::string> items);

// repr() of a float: the shortest text that reads back to the same value; positional between
// 1e-4 and 1e16 ("0.0001", "10.0", "9999999999999998.0"), exponent form outside ("1e-05",
// "1e+16"); "inf", "-inf", "nan" and "-0.0" as Python writes them.
std::string python_float_repr(double value);

// repr() of the Python value that json.loads gives for `value`: None, True, 3, 2.5, 'text',
// [...], {'key': ...}.
std::string python_value_repr(const Json& value);
void append_python_value_repr(std::string& out, const Json& value);

// Text form of a cell or database value: texts as they are, integers as digits, floats as
// python_float_repr writes them, booleans "True"/"False", null ""; lists and objects as JSON.
std::string value_text_form(const Json& value);

// bool() of the Python value that json.loads gives: false for None, False, zero and empty texts,
// lists and objects.
bool python_truthy(const Json& value);

}  // namespace korvel::util
