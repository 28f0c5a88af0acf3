/*
 * Rewrites text around whitespace as py_isspace defines it, walking code points with
 * utf8_decode_at and copying every other character's bytes unchanged, invalid bytes included.
 */
#include "korvel/util/whitespace.hpp"

#include "korvel/util/utf8.hpp"

namespace korvel::util {

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (py_isspace(ch.code_point)) {
      // A space is only owed once something has been written, which drops leading whitespace. A
      // trailing run sets the flag, but no character follows to emit it. "  a \t b " becomes "a
      // b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, ch.length));
    }
    i += ch.length;
  }
  return out;
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = utf8_decode_at(text, i);
    if (!py_isspace(ch.code_point)) out.append(text.substr(i, ch.length));
    i += ch.length;
  }
  return out;
}

}  // namespace korvel::util
