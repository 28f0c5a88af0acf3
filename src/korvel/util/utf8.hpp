#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

bool is_valid_utf8(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
// Decodes to code points; an invalid byte becomes U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
// The text without its invalid bytes (Python's errors="ignore").
std::string utf8_drop_invalid(std::string_view text);
// Code-point order, which is byte order for valid UTF-8 (Python's sort order of str).
inline bool utf8_less_by_code_point(std::string_view a, std::string_view b) { return a < b; }

// Python str parity on user text.
bool py_isspace(char32_t c);
std::string py_strip(std::string_view text);
// The same as a view into `text` (stripping never changes what is kept).
std::string_view py_strip_view(std::string_view text);
std::string py_lstrip(std::string_view text);
std::string py_rstrip(std::string_view text);
std::string py_lower(std::string_view text);
std::string py_upper(std::string_view text);
// True when the text is empty after py_strip.
bool is_blank(std::string_view text);

// ASCII-only helpers for identifiers and keywords.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
std::vector<std::string> split(std::string_view text, char separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace korvel::util
