/*
 * Implements Python string methods and textwrap.wrap on UTF-8 text for the template engine. Most
 * functions decode to code points with util::utf8_decode, work on code-point indices and
 * re-encode, so widths, positions and counts are in code points, not bytes. Case changes use
 * utf8proc categories and title mapping together with the util py_* helpers. wrap first cuts the
 * text into whitespace and word chunks with wrap_chunks, then greedily packs them into lines from
 * a reversed chunk stack. The functions share no state.
 */
#include "korvel/generators/template/text.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "korvel/util/utf8.hpp"

namespace korvel::generators::text {

namespace {

// Only the upper, lower and title letter categories count as cased; title uses this to decide
// whether the next character is lowered or title-cased.
bool is_cased(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

std::string encode_char(char32_t c) {
  std::string out;
  util::append_utf8(out, c);
  return out;
}

std::string title_char(char32_t c) {
  // Characters whose title case is several letters (e.g. U+00DF) use upper case, which
  // matches Python for the letters templates meet.
  auto t = utf8proc_totitle(static_cast<utf8proc_int32_t>(c));
  // utf8proc_totitle leaves U+00DF unchanged because its title form is two letters, so that one
  // case is written out by hand.
  if (t == static_cast<utf8proc_int32_t>(c) && c == U'\u00df') return "Ss";
  return encode_char(static_cast<char32_t>(t));
}

bool in_chars(char32_t c, const std::u32string& chars) { return chars.find(c) != std::u32string::npos; }

}  // namespace

std::string upper(std::string_view s) {
  // Python upper-cases the sharp s to "SS" (a full case mapping).
  if (s.find("\xc3\x9f") == std::string_view::npos) return util::py_upper(s);
  // The replacement runs before py_upper, so "ß" ends up as "SS" and not as a single upper-case
  // letter.
  return util::py_upper(util::replace_all(s, "\xc3\x9f", "SS"));
}
std::string lower(std::string_view s) { return util::py_lower(s); }

std::string title(std::string_view s) {
  std::u32string cps = util::utf8_decode(s);
  std::string out;
  // Only the character before counts, so "hELLO wORLD" becomes "Hello World", and "3rd" becomes
  // "3Rd" because the digit is uncased.
  bool previous_cased = false;
  for (char32_t c : cps) {
    if (previous_cased) {
      out += util::py_lower(encode_char(c));
    } else {
      out += title_char(c);
    }
    previous_cased = is_cased(c);
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::u32string cps = util::utf8_decode(s);
  // An empty input returns at once. Otherwise the first character is title-cased, not upper-cased,
  // and the rest is lowered, so "hELLO" gives "Hello".
  if (cps.empty()) return {};
  std::string out = title_char(cps[0]);
  out += util::py_lower(util::utf8_encode(cps.substr(1)));
  return out;
}

std::string strip(std::string_view s, const std::optional<std::string>& chars, bool left, bool right) {
  // Without chars, the work goes to the util whitespace strippers; when left is false, the
  // right-hand strip is used.
  if (!chars) {
    if (left && right) return util::py_strip(s);
    return left ? util::py_lstrip(s) : util::py_rstrip(s);
  }
  // The set is compared per code point, so a multibyte character in chars matches only that whole
  // character.
  std::u32string cps = util::utf8_decode(s);
  std::u32string set = util::utf8_decode(*chars);
  std::size_t b = 0;
  std::size_t e = cps.size();
  if (left) {
    while (b < e && in_chars(cps[b], set)) ++b;
  }
  // The right loop stops at b, so a string made entirely of set characters comes out empty.
  if (right) {
    while (e > b && in_chars(cps[e - 1], set)) --e;
  }
  return util::utf8_encode(std::u32string_view(cps).substr(b, e - b));
}

std::vector<std::string> split(std::string_view s, const std::optional<std::string>& sep,
                               long long maxsplit) {
  std::vector<std::string> parts;
  // With no separator, runs of whitespace act as one delimiter and leading or trailing whitespace
  // makes no empty parts.
  if (!sep) {
    std::u32string cps = util::utf8_decode(s);
    std::size_t i = 0;
    while (i < cps.size()) {
      while (i < cps.size() && util::py_isspace(cps[i])) ++i;
      if (i >= cps.size()) break;
      // Once maxsplit parts exist, the rest becomes one part with only its trailing whitespace
      // trimmed: "  a b  c  " with maxsplit 1 gives ["a", "b  c"].
      if (maxsplit >= 0 && static_cast<long long>(parts.size()) == maxsplit) {
        std::size_t e = cps.size();
        while (e > i && util::py_isspace(cps[e - 1])) --e;
        parts.push_back(util::utf8_encode(std::u32string_view(cps).substr(i, e - i)));
        return parts;
      }
      std::size_t j = i;
      while (j < cps.size() && !util::py_isspace(cps[j])) ++j;
      parts.push_back(util::utf8_encode(std::u32string_view(cps).substr(i, j - i)));
      i = j;
    }
    return parts;
  }
  // An explicit separator is matched on bytes and empty fields are kept: "a,,b" split on "," gives
  // ["a", "", "b"]. The remainder is always appended, so there is at least one part.
  std::size_t pos = 0;
  while (true) {
    if (maxsplit >= 0 && static_cast<long long>(parts.size()) == maxsplit) break;
    std::size_t hit = s.find(*sep, pos);
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(pos, hit - pos));
    pos = hit + sep->size();
  }
  parts.emplace_back(s.substr(pos));
  return parts;
}

std::vector<std::string> rsplit(std::string_view s, const std::optional<std::string>& sep,
                                long long maxsplit) {
  // A negative maxsplit means no limit, and then splitting from either end gives the same parts.
  if (maxsplit < 0) return split(s, sep, maxsplit);
  std::vector<std::string> parts;
  if (!sep) {
    std::u32string cps = util::utf8_decode(s);
    std::size_t e = cps.size();
    while (e > 0) {
      while (e > 0 && util::py_isspace(cps[e - 1])) --e;
      if (e == 0) break;
      // This mirrors split from the end: "a b c" with maxsplit 1 gives ["a b", "c"]. The final
      // part keeps its inner spacing but loses leading whitespace.
      if (static_cast<long long>(parts.size()) == maxsplit) {
        std::size_t b = 0;
        while (b < e && util::py_isspace(cps[b])) ++b;
        parts.push_back(util::utf8_encode(std::u32string_view(cps).substr(b, e - b)));
        break;
      }
      std::size_t b = e;
      while (b > 0 && !util::py_isspace(cps[b - 1])) --b;
      parts.push_back(util::utf8_encode(std::u32string_view(cps).substr(b, e - b)));
      e = b;
    }
    std::reverse(parts.begin(), parts.end());
    return parts;
  }
  std::size_t end = s.size();
  while (static_cast<long long>(parts.size()) < maxsplit) {
    // When fewer bytes than the separator remain, no match can fit. rfind starting at end minus
    // the separator size finds a match that ends at or before end. For example, "a,b,c" on ","
    // with maxsplit 1 takes "c", then keeps "a,b".
    if (end < sep->size()) break;
    std::size_t hit = s.rfind(*sep, end - sep->size());
    if (hit == std::string_view::npos) break;
    parts.emplace_back(s.substr(hit + sep->size(), end - hit - sep->size()));
    end = hit;
  }
  parts.emplace_back(s.substr(0, end));
  std::reverse(parts.begin(), parts.end());
  return parts;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::u32string cps = util::utf8_decode(s);
  std::vector<std::string> lines;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < cps.size()) {
    char32_t c = cps[i];
    // These are the line boundaries that Python's str.splitlines recognises, including the C1 and
    // Unicode line and paragraph separators.
    bool is_break = c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\x1c' || c == U'\x1d' ||
                    c == U'\x1e' || c == U'\x85' || c == U'\u2028' || c == U'\u2029';
    if (!is_break) {
      ++i;
      continue;
    }
    std::size_t eol = i + 1;
    // "\r\n" is one boundary, so with keepends a line keeps both characters.
    if (c == U'\r' && eol < cps.size() && cps[eol] == U'\n') ++eol;
    lines.push_back(util::utf8_encode(std::u32string_view(cps).substr(start, (keepends ? eol : i) - start)));
    start = i = eol;
  }
  // Text after the last break becomes the final line. A trailing break adds no empty line, and
  // empty input gives no lines.
  if (start < cps.size()) lines.push_back(util::utf8_encode(std::u32string_view(cps).substr(start)));
  return lines;
}

std::string replace(std::string_view s, std::string_view old, std::string_view replacement, long long count) {
  std::string out;
  long long done = 0;
  // With an empty old, the replacement goes before each code point and once at the end. For "ab"
  // with "-", this gives "-a-b-", or "-a-b" when count is 2.
  if (old.empty()) {
    std::u32string cps = util::utf8_decode(s);
    for (std::size_t i = 0; i <= cps.size(); ++i) {
      if (count < 0 || done < count) {
        out += replacement;
        ++done;
      }
      if (i < cps.size()) util::append_utf8(out, cps[i]);
    }
    return out;
  }
  std::size_t pos = 0;
  // A negative count means unlimited. Matches are found left to right without overlap.
  while (count < 0 || done < count) {
    std::size_t hit = s.find(old, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(replacement);
    pos = hit + old.size();
    ++done;
  }
  out.append(s.substr(pos));
  return out;
}

long long count(std::string_view s, std::string_view sub) {
  // An empty substring matches at every code-point position plus the end, so "abc" gives 4.
  if (sub.empty()) return static_cast<long long>(length(s)) + 1;
  long long n = 0;
  for (std::size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
  return n;
}

long long find(std::string_view s, std::string_view sub) {
  std::size_t hit = s.find(sub);
  if (hit == std::string_view::npos) return -1;
  // The byte offset from find becomes a code-point index by counting the code points before it.
  return static_cast<long long>(length(s.substr(0, hit)));
}

long long rfind(std::string_view s, std::string_view sub) {
  std::size_t hit = s.rfind(sub);
  if (hit == std::string_view::npos) return -1;
  return static_cast<long long>(length(s.substr(0, hit)));
}

std::size_t length(std::string_view s) { return util::utf8_length(s); }

namespace {

std::string repeat(std::string_view fill, long long n) {
  std::string out;
  // The whole fill string is repeated, so a multi-character fill adds n copies. A non-positive n
  // gives an empty string.
  for (long long i = 0; i < n; ++i) out += fill;
  return out;
}

}  // namespace

std::string center(std::string_view s, long long width, std::string_view fill) {
  auto len = static_cast<long long>(length(s));
  if (width <= len) return std::string(s);
  long long marg = width - len;
  // The extra padding goes on the left only when both marg and width are odd. "ab" centred to 5
  // gets 2 left and 1 right, while "a" centred to 4 gets 1 left and 2 right.
  long long left = marg / 2 + (marg & width & 1);
  return repeat(fill, left) + std::string(s) + repeat(fill, marg - left);
}

std::string ljust(std::string_view s, long long width, std::string_view fill) {
  auto len = static_cast<long long>(length(s));
  return std::string(s) + repeat(fill, std::max(0LL, width - len));
}

std::string rjust(std::string_view s, long long width, std::string_view fill) {
  auto len = static_cast<long long>(length(s));
  return repeat(fill, std::max(0LL, width - len)) + std::string(s);
}

std::string zfill(std::string_view s, long long width) {
  auto len = static_cast<long long>(length(s));
  if (width <= len) return std::string(s);
  std::string pad(static_cast<std::size_t>(width - len), '0');
  // A leading sign stays in front of the zeros and counts toward the width: "-42" filled to 5
  // gives "-0042".
  if (!s.empty() && (s[0] == '-' || s[0] == '+'))
    return std::string(1, s[0]) + pad + std::string(s.substr(1));
  return pad + std::string(s);
}

std::string substr(std::string_view s, long long start, long long len) {
  std::u32string cps = util::utf8_decode(s);
  auto n = static_cast<long long>(cps.size());
  // Out-of-range values are clamped and not wrapped, so a negative start reads from 0 and a length
  // past the end stops at the end.
  start = std::clamp(start, 0LL, n);
  len = std::clamp(len, 0LL, n - start);
  return util::utf8_encode(
      std::u32string_view(cps).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(len)));
}

bool is_all(std::string_view s, int (*pred)(unsigned)) {
  std::u32string cps = util::utf8_decode(s);
  // An empty string gives false, as Python's is* methods do. Otherwise pred must accept every code
  // point.
  if (cps.empty()) return false;
  for (char32_t c : cps) {
    if (!pred(static_cast<unsigned>(c))) return false;
  }
  return true;
}

std::string reverse(std::string_view s) {
  std::u32string cps = util::utf8_decode(s);
  std::reverse(cps.begin(), cps.end());
  return util::utf8_encode(cps);
}

namespace {

// Only these six ASCII characters separate chunks when wrapping, so other Unicode spaces stay
// inside words.
bool wrap_space(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ';
}

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}

bool all_space(const std::u32string& chunk) {
  for (char32_t c : chunk) {
    if (!util::py_isspace(c)) return false;
  }
  return true;
}

// Each chunk is either a whitespace run or a word. With hyphen breaking, a word is cut after a
// hyphen that has two letters before it and a letter after it, where the following character is a
// letter or a hyphen plus a letter. So "well-known" yields "well-" and "known", while "a-b" stays
// whole.
std::vector<std::u32string> wrap_chunks(const std::u32string& text, bool break_on_hyphens) {
  std::vector<std::u32string> chunks;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    if (wrap_space(text[i])) {
      while (j < text.size() && wrap_space(text[j])) ++j;
      chunks.push_back(text.substr(i, j - i));
      i = j;
      continue;
    }
    while (j < text.size() && !wrap_space(text[j])) ++j;
    std::size_t start = i;
    if (break_on_hyphens) {
      for (std::size_t k = i; k < j; ++k) {
        if (text[k] != U'-' || k < start + 2) continue;
        // Past the end of the word, at yields a NUL, so the look-ahead never reaches into the next
        // chunk.
        auto at = [&](std::size_t p) { return p < j ? text[p] : U'\0'; };
        bool before = is_letter(text[k - 1]) && is_letter(text[k - 2]);
        bool after =
            is_letter(at(k + 1)) && (is_letter(at(k + 2)) || (at(k + 2) == U'-' && is_letter(at(k + 3))));
        if (before && after) {
          chunks.push_back(text.substr(start, k + 1 - start));
          start = k + 1;
        }
      }
    }
    chunks.push_back(text.substr(start, j - start));
    i = j;
  }
  return chunks;
}

}  // namespace

std::vector<std::string> wrap(std::string_view s, long long width, bool break_long_words,
                              bool break_on_hyphens) {
  std::vector<std::u32string> chunks = wrap_chunks(util::utf8_decode(s), break_on_hyphens);
  // After the reversal, back() is the next chunk in reading order, so each chunk can be taken with
  // pop_back.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> line;
    long long len = 0;
    // A whitespace chunk that would start any line after the first is dropped.
    if (all_space(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      auto l = static_cast<long long>(chunks.back().size());
      if (len + l > width) break;
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
      len += l;
    }
    // The next chunk cannot fit even on an empty line. space_left is at least 1, so each pass
    // consumes something even when width is zero or negative.
    if (!chunks.empty() && static_cast<long long>(chunks.back().size()) > width) {
      long long space_left = width < 1 ? 1 : width - len;
      if (break_long_words) {
        std::size_t end = static_cast<std::size_t>(space_left);
        std::u32string& chunk = chunks.back();
        // The cut is moved to just after the last hyphen within reach, if a non-hyphen comes
        // before it. With width 6, "abc-defghij" splits into "abc-" and "defghij".
        if (break_on_hyphens && static_cast<long long>(chunk.size()) > space_left) {
          std::size_t hyphen = chunk.substr(0, static_cast<std::size_t>(space_left)).rfind(U'-');
          if (hyphen != std::u32string::npos && hyphen > 0 &&
              chunk.substr(0, hyphen).find_first_not_of(U'-') != std::u32string::npos) {
            end = hyphen + 1;
          }
        }
        line.push_back(chunk.substr(0, end));
        chunk = chunk.substr(std::min(end, chunk.size()));
      } else if (line.empty()) {
        line.push_back(std::move(chunks.back()));
        chunks.pop_back();
      }
    }
    // Trailing whitespace is removed from each line, and lines that end up empty are not emitted.
    if (!line.empty() && all_space(line.back())) line.pop_back();
    if (!line.empty()) {
      std::u32string joined;
      for (const auto& c : line) joined += c;
      lines.push_back(util::utf8_encode(joined));
    }
  }
  return lines;
}

}  // namespace korvel::generators::text
