#pragma once

#include <string>
#include <string_view>

namespace korvel::generators {

class TemplateEnvironment;

// A Python string literal in the form a code formatter leaves alone: double quotes unless the
// text holds more double than single quotes; backslashes, the quote, line breaks, tabs and
// other non-printable characters escaped; printable non-ASCII kept.
std::string python_string_literal(std::string_view text);
// Text safe inside a triple-quoted docstring on one line: whitespace runs collapsed, backslashes
// and quotes escaped, no trailing quote.
std::string python_docstring_text(std::string_view text);

// Registers py_repr, py_str and py_docstring.
void register_python_filters(TemplateEnvironment& env);

}  // namespace korvel::generators
