#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::util {

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point;   // U+FFFD for an invalid byte
  std::uint32_t length;  // bytes taken, 1 to 4
  bool valid;
};

// Decodes the character that starts at `at` (< text.size()). A byte that does not begin a
// well-formed sequence (a stray continuation byte, a lead byte without all its continuation
// bytes, an overlong form, a surrogate, a value past U+10FFFF) is read alone: length 1,
// valid false, U+FFFD. Every byte of a broken sequence is therefore one character of its
// own, as Python's "surrogateescape" reads it, and decoding resumes at the next byte.
inline Utf8Char utf8_decode_at(std::string_view text, std::size_t at) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + at;
  const std::size_t left = text.size() - at;
  const unsigned char c = s[0];
  if (c < 0x80) return {c, 1, true};
  constexpr Utf8Char k_invalid{0xFFFD, 1, false};
  auto continuation = [&](std::size_t k) { return (s[k] & 0xC0) == 0x80; };
  if (c < 0xC2 || c > 0xF4) return k_invalid;
  if (c < 0xE0) {
    if (left < 2 || !continuation(1)) return k_invalid;
    return {static_cast<char32_t>((c & 0x1F) << 6 | (s[1] & 0x3F)), 2, true};
  }
  // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
    if (left < 3 || s[1] < low || s[1] > high || !continuation(2)) return k_invalid;
    return {static_cast<char32_t>((c & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3, true};
  }
  if (c == 0xF0) low = 0x90;
  if (c == 0xF4) high = 0x8F;
  if (left < 4 || s[1] < low || s[1] > high || !continuation(2) || !continuation(3)) return k_invalid;
  return {static_cast<char32_t>((c & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F)),
          4, true};
}

bool is_valid_utf8(std::string_view text);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);
void append_utf8(std::string& out, char32_t code_point);
// Decodes to code points; an invalid byte becomes U+FFFD (see utf8_decode_at).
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
