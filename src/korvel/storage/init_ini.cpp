/*
 * Parses INI text line by line into ordered sections whose options hold their values as lists of
 * lines, then answers lookups on them. parse keeps a pointer to the current section and one to the
 * last option read. A line indented deeper than that option's line is added to its value; a header
 * or a new option replaces the pointers. Duplicate sections, duplicate options and text before any
 * header throw at once, while lines without a usable name=value pair are collected and thrown
 * together after the whole text has been read. get lower-cases the option name, falls back to
 * [DEFAULT] and joins the stored lines with newlines.
 */
#include "korvel/storage/init_ini.hpp"

#include <cstdio>

#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

std::string line_label(std::size_t number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "[line %2zu]", number);
  return buf;
}

// Counts only leading spaces and tabs. parse compares this count with the indent of the line that
// opened the current option to spot continuation lines.
std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

// Python's repr of a short line, good enough for messages.
std::string quoted(std::string_view line) {
  // Escapes backslashes, single quotes and newlines with a backslash, so a raw line x=1 ending in
  // a newline is shown as 'x=1\n' with a literal backslash and n.
  std::string out = "'";
  for (char c : line) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

IniDocument IniDocument::parse(std::string_view text, std::string_view source) {
  IniDocument doc;
  Section* current = nullptr;
  Option* option = nullptr;
  std::size_t indent_level = 0;
  std::vector<std::string> errors;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool last = end == std::string_view::npos;
    // raw keeps its trailing newline so error messages can show it; the last line of the text may
    // have none.
    std::string_view raw = text.substr(pos, last ? std::string_view::npos : end - pos + 1);
    pos = last ? text.size() : end + 1;
    ++number;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    const std::string stripped = util::py_strip(line);
    // Comment lines are dropped even between continuation lines, so they neither end nor extend a
    // value.
    if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
    if (stripped.empty()) {
      // A blank line may sit inside a value that continues below it.
      if (option != nullptr) {
        // The empty line is kept in the value. get trims trailing empty lines, so only blanks
        // followed by a further continuation line survive.
        option->lines.emplace_back();
      } else {
        // With no open option, the blank line only resets indent_level; the next non-blank line is
        // read as a header or an option.
        indent_level = std::string::npos;
      }
      continue;
    }
    const std::size_t indent = indent_of(line);
    // A line indented deeper than the one that opened the option extends its value: after "a = 1"
    // at indent 0, a following "  2" makes the value "1\n2".
    if (current != nullptr && option != nullptr && indent > indent_level) {
      option->lines.push_back(stripped);
      continue;
    }
    indent_level = indent;
    if (stripped[0] == '[') {
      // The name runs up to the last ']'. "[]" fails close > 1 and is handled as an option line,
      // which needs an earlier section.
      const std::size_t close = stripped.rfind(']');
      if (close != std::string::npos && close > 1) {
        const std::string name = stripped.substr(1, close - 1);
        option = nullptr;
        // [DEFAULT] goes to m_defaults and may appear more than once, unlike other sections;
        // duplicate options inside it are still rejected.
        if (name == "DEFAULT") {
          current = &doc.m_defaults;
          continue;
        }
        if (doc.find_section(name) != nullptr) {
          throw IniParseError("While reading from " + quoted(source) + " " + line_label(number) +
                              ": section " + quoted(name) + " already exists");
        }
        doc.m_sections.push_back({name, {}});
        current = &doc.m_sections.back();
        continue;
      }
    }
    // An option line before any header aborts at once instead of being collected like other
    // malformed lines.
    if (current == nullptr) {
      throw IniParseError("File contains no section headers.\nfile: " + quoted(source) +
                          ", line: " + std::to_string(number) + "\n" + quoted(raw));
    }
    // Splits at the first '=' or ':', so "url = a:b" gives the name url and the value "a:b".
    const std::size_t delimiter = stripped.find_first_of("=:");
    if (delimiter == std::string::npos) {
      errors.push_back("\t" + line_label(number) + ": " + quoted(raw));
      // Clearing option stops the following indented lines from being added to the previous value.
      option = nullptr;
      continue;
    }
    const std::string name = util::ascii_lower(util::py_rstrip(stripped.substr(0, delimiter)));
    if (name.empty()) {
      errors.push_back("\t" + line_label(number) + ": " + quoted(raw));
      option = nullptr;
      continue;
    }
    if (find_option(*current, name) != nullptr) {
      throw IniParseError("While reading from " + quoted(source) + " " + line_label(number) + ": option " +
                          quoted(name) + " in section " + quoted(current->name) + " already exists");
    }
    // Stores only the first line of the value; later continuation lines are appended through
    // option.
    current->options.push_back({name, {util::py_strip(stripped.substr(delimiter + 1))}});
    option = &current->options.back();
  }
  // Malformed lines are reported together, and only when no duplicate or missing-header check
  // threw earlier.
  if (!errors.empty()) {
    std::string message = "Source contains parsing errors: " + quoted(source);
    for (const auto& e : errors) message += "\n" + e;
    throw IniParseError(message);
  }
  return doc;
}

// DEFAULT is held apart in m_defaults, so has_section("DEFAULT") is false and get finds nothing
// under that name.
bool IniDocument::has_section(std::string_view section) const { return find_section(section) != nullptr; }

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view option) const {
  const Section* found = find_section(section);
  if (found == nullptr) return std::nullopt;
  const std::string key = util::ascii_lower(option);
  const Option* value = find_option(*found, key);
  // Falls back to [DEFAULT] only when the section exists but lacks the option.
  if (value == nullptr) value = find_option(m_defaults, key);
  if (value == nullptr) return std::nullopt;
  // Trailing empty lines are dropped while at least one line is kept, so stored lines {"a", "",
  // "b", ""} give "a\n\nb" and an empty value gives "".
  std::vector<std::string> lines = value->lines;
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  return util::join(lines, "\n");
}

// Exact comparison; callers pass names that are already lower-cased.
const IniDocument::Option* IniDocument::find_option(const Section& section, std::string_view option) {
  for (const Option& o : section.options) {
    if (o.name == option) return &o;
  }
  return nullptr;
}

const IniDocument::Section* IniDocument::find_section(std::string_view section) const {
  for (const Section& s : m_sections) {
    if (s.name == section) return &s;
  }
  return nullptr;
}

}  // namespace korvel::storage
