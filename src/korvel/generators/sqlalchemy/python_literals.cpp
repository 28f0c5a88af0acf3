/*
 * Escapes text for Python source written by the templates: a quoted string literal, and text for a
 * one-line docstring. Both decode UTF-8 to code points and share one printability test and one
 * escape writer. register_python_filters exposes them to the templates, with py_str and
 * py_docstring converting the value through str() first.
 */
#include "korvel/generators/sqlalchemy/python_literals.hpp"

#include <cstdio>

#include "korvel/generators/template/environment.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {
namespace {

bool is_printable(char32_t cp) {
  // Non-printable here: C0 and C1 controls, DEL, the soft hyphen, line and paragraph separators,
  // surrogates, the BOM, and zero-width and directional marks. These are escaped so invisible
  // characters stay visible in generated code.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD || (cp >= 0x2028 && cp <= 0x2029) || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  if (cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E)) return false;
  return true;
}

void append_escape(std::string& out, char32_t cp) {
  char buf[16];
  if (cp <= 0xFF)
    std::snprintf(buf, sizeof(buf), "\\x%02x", static_cast<unsigned>(cp));
  else if (cp <= 0xFFFF)
    std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof(buf), "\\U%08x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string python_string_literal(std::string_view text) {
  std::u32string cps = util::utf8_decode(text);
  std::size_t singles = 0, doubles = 0;
  for (char32_t cp : cps) {
    if (cp == '\'') ++singles;
    if (cp == '"') ++doubles;
  }
  // A tie keeps double quotes. Example: `say "hi"` has two double quotes and no single ones, so it
  // is written as 'say "hi"'.
  char quote = doubles > singles ? '\'' : '"';
  std::string out(1, quote);
  for (char32_t cp : cps) {
    switch (cp) {
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Only the chosen quote is escaped; the other quote character is written as it is.
    if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (is_printable(cp)) {
      util::append_utf8(out, cp);
    } else {
      append_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string python_docstring_text(std::string_view text) {
  std::string out;
  bool space = false;
  for (char32_t cp : util::utf8_decode(text)) {
    if (util::py_isspace(cp)) {
      // The flag is set only once some output exists and is emitted only before the next
      // character, so leading and trailing whitespace disappear and line breaks become single
      // blanks.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (cp == '\\')
      out += "\\\\";
    else if (cp == '"')
      out += "\\\"";
    else if (is_printable(cp))
      util::append_utf8(out, cp);
    else
      append_escape(out, cp);
  }
  return out;
}

void register_python_filters(TemplateEnvironment& env) {
  env.add_filter("py_repr", [](const Value& v) { return py_repr_filter(v); });
  env.add_filter("py_str", [](const Value& v) { return Value(python_string_literal(v.str())); });
  env.add_filter("py_docstring", [](const Value& v) { return Value(python_docstring_text(v.str())); });
}

}  // namespace korvel::generators
