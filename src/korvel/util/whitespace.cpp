#include "korvel/util/whitespace.hpp"

#include "korvel/util/utf8.hpp"

namespace korvel::util {
namespace {

// Length of the UTF-8 sequence at `i` and its code point; an invalid byte counts as one
// non-space character.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || i + n > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  std::u32string decoded = utf8_decode(text.substr(i, n));
  cp = decoded.size() == 1 ? decoded[0] : 0xFFFD;
  return decoded.size() == 1 ? n : 1;
}

template <typename OnSpace>
std::string rebuild(std::string_view text, OnSpace on_space) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = next_code_point(text, i, cp);
    if (py_isspace(cp)) {
      on_space(out);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t n = next_code_point(text, i, cp);
    if (py_isspace(cp)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string remove_whitespace(std::string_view text) {
  return rebuild(text, [](std::string&) {});
}

}  // namespace korvel::util
