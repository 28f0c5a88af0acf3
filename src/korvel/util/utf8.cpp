/*
 * UTF-8 decoding and encoding, Python-str-like stripping and case mapping, and plain byte-level
 * string helpers. Every loop advances by the length utf8_decode_at reports, so a malformed byte is
 * handled as a one-byte character and never halts or derails the walk. py_isspace is the single
 * whitespace test behind the strip functions and is_blank, and non-ASCII case mapping goes through
 * utf8proc one code point at a time. The ascii_* and split/join helpers at the end work on bytes
 * and know nothing of UTF-8.
 */
#include "korvel/util/utf8.hpp"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>

namespace korvel::util {
namespace {

// Applies `map` to each code point and re-encodes it. The callers' maps keep ASCII inside ASCII,
// so such results are stored as one byte.
template <typename Map>
std::string map_code_points(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (!ch.valid) {
      // An invalid byte is copied as it is rather than becoming U+FFFD, so case mapping never
      // changes bytes that are not UTF-8.
      out += text[i];
    } else if (ch.code_point < 0x80) {
      out += static_cast<char>(map(ch.code_point));
    } else {
      append_utf8(out, map(ch.code_point));
    }
    i += ch.length;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy reads the word without any alignment requirement on text.data() + i.
      std::memcpy(&word, text.data() + i, 8);
      // The mask tests the top bit of each of the eight bytes. Any set bit means a non-ASCII byte
      // in this word, and the byte-wise check below takes over from there.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop can consume the text exactly to its end.
    if (i >= text.size()) break;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode_at(text, i);
    if (!ch.valid) return false;
    i += ch.length;
  }
  return true;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Each invalid byte has length 1, so it counts as one code point.
    i += utf8_decode_at(text, i).length;
    ++count;
  }
  return count;
}

// The branch depends on how many bits the code point needs. U+00E9 takes the two-byte branch: 0xC0
// | (0xE9 >> 6) is 0xC3, and 0x80 | (0xE9 & 0x3F) is 0xA9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound on the result's
  // length.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    // Invalid bytes come out as U+FFFD, so utf8_encode of the result writes the three bytes EF BF
    // BD where each invalid byte stood.
    out += ch.code_point;
    i += ch.length;
  }
  return out;
}

std::string utf8_drop_invalid(std::string_view text) {
  std::string out;
  // The output never grows past the input, because valid sequences are copied and invalid bytes
  // are dropped.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (ch.valid) out.append(text.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

// U+FFFD is not in this list, so an invalid byte is never whitespace and stripping always stops at
// it.
bool py_isspace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2000:
    case 0x2001:
    case 0x2002:
    case 0x2003:
    case 0x2004:
    case 0x2005:
    case 0x2006:
    case 0x2007:
    case 0x2008:
    case 0x2009:
    case 0x200A:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return false;
  }
}

namespace {
// Returns the byte offset of the first code point that is not whitespace, or text.size() when
// there is none.
std::size_t strip_begin(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (!py_isspace(ch.code_point)) break;
    i += ch.length;
  }
  return i;
}

std::size_t strip_end(std::string_view text, std::size_t begin) {
  // A text whose last byte is an ASCII character other than a space ends with it: an ASCII byte
  // is never part of a longer sequence, valid or not.
  if (text.size() > begin) {
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80 && !py_isspace(last)) return text.size();
  }
  // Walk forward remembering where the last non-space code point ends.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    i += ch.length;
    // Recording the end only after non-space code points keeps interior spaces and drops only the
    // trailing run.
    if (!py_isspace(ch.code_point)) end = i;
  }
  return end;
}
}  // namespace

std::string py_strip(std::string_view text) { return std::string(py_strip_view(text)); }

std::string_view py_strip_view(std::string_view text) {
  // strip_end scans from `b`, so leading whitespace is never walked twice. The view points into
  // `text` and lives only as long as it does.
  std::size_t b = strip_begin(text);
  return text.substr(b, strip_end(text, b) - b);
}

std::string py_lstrip(std::string_view text) { return std::string(text.substr(strip_begin(text))); }

// Passing 0 as the start makes strip_end walk from the beginning, which also keeps leading
// whitespace.
std::string py_rstrip(std::string_view text) { return std::string(text.substr(0, strip_end(text, 0))); }

std::string py_lower(std::string_view text) {
  return map_code_points(text, [](char32_t cp) -> char32_t {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    // utf8proc maps one code point to one code point, so the lowered text has as many code points
    // as the input.
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
  });
}

std::string py_upper(std::string_view text) {
  return map_code_points(text, [](char32_t cp) -> char32_t {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
  });
}

// Empty text counts as blank, because strip_begin returns 0 == size().
bool is_blank(std::string_view text) { return strip_begin(text) == text.size(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text, so a prefix longer than the text compares unequal instead of
  // throwing.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Always returns at least one element: "" gives [""], and "a," gives ["a", ""].
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // With an empty `from`, find would match at `start` every time and `start` would never advance.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(text.substr(start, pos - start));
    out.append(to);
    // Matches are taken left to right without overlap: replacing "aa" in "aaa" gives the
    // replacement followed by "a".
    start = pos + from.size();
  }
  out.append(text.substr(start));
  return out;
}

}  // namespace korvel::util
