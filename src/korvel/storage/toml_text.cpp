#include "korvel/storage/toml_text.hpp"

#include <memory>

namespace korvel::storage {

namespace {

// Where the text after `pos` leaves a string that starts at `pos` (the opening quote), or the
// end of the text; toml++ reports what is wrong with the string itself.
std::size_t skip_string(std::string_view text, std::size_t pos) {
  const char quote = text[pos];
  const bool escapes = quote == '"';
  if (text.substr(pos, 3) == std::string(3, quote)) {
    const std::string closing(3, quote);
    for (std::size_t i = pos + 3; i < text.size(); ++i) {
      if (escapes && text[i] == '\\') {
        ++i;
      } else if (text.compare(i, 3, closing) == 0) {
        return i + 3;
      }
    }
    return text.size();
  }
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == '\n') return i;
    if (escapes && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// Counts the dots of each run of text between the characters that end a key outside strings
// and comments; a dotted key or table header with n parts has n - 1 of them, a number at most
// one.
void check_key_parts(std::string_view text, const std::string& source) {
  int dots = 0;
  toml::source_position position{1, 1};
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const std::size_t end = skip_string(text, i);
      for (std::size_t j = i; j < end; ++j) {
        if (text[j] == '\n') {
          ++position.line;
          line_start = j + 1;
        }
      }
      i = end;
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '.') {
      if (++dots >= k_max_toml_key_parts) {
        position.column = static_cast<toml::source_index>(i - line_start + 1);
        throw toml::parse_error(
            ("a key has more than " + std::to_string(k_max_toml_key_parts) + " dotted parts").c_str(),
            position, std::make_shared<const std::string>(source));
      }
    } else if (c == '=' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || c == '\n') {
      dots = 0;
    }
    if (c == '\n') {
      ++position.line;
      line_start = i + 1;
    }
    ++i;
  }
}

}  // namespace

toml::table parse_toml(std::string_view text, const std::string& source) {
  check_key_parts(text, source);
  return toml::parse(text, source);
}

}  // namespace korvel::storage
