/*
 * Turns template source text into a flat token vector in one forward pass. tokenize first rewrites
 * CR and CRLF line endings to LF and drops one trailing newline unless the options keep it, then
 * hands the text to a Lexer. Lexer's run loop alternates between copying text up to the next "{{",
 * "{%" or "{#" and lexing that tag. Every helper advances a shared byte position and line counter,
 * so each token records the line it started on. Comments produce no tokens, a raw block becomes
 * one data token, and the '-'/'+' markers and trim_blocks decide how much surrounding whitespace
 * is consumed; errors are thrown as TemplateError with the template name and line.
 */
#include "korvel/generators/template/lexer.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "korvel/generators/template/template_error.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::generators {

namespace {

// Each lone CR and each CR LF pair becomes one LF, so "a\r\nb\rc" yields "a\nb\nc"; afterwards at
// most one final LF is removed, so "x\n\n" becomes "x\n".
std::string normalize_newlines(std::string_view source, bool keep_trailing_newline) {
  std::string out;
  out.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      out += '\n';
      // Skip the LF of a CRLF pair so the pair counts as a single newline.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (!keep_trailing_newline && !out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Length of the Unicode whitespace run at `pos` (Python's \s*).
std::size_t whitespace_run(std::string_view s, std::size_t pos) {
  std::size_t start = pos;
  while (pos < s.size()) {
    // Whole UTF-8 sequences are decoded, so the returned length is in bytes and always ends on a
    // character boundary.
    const util::Utf8Char ch = util::utf8_decode_at(s, pos);
    if (!util::py_isspace(ch.code_point)) break;
    pos += ch.length;
  }
  return pos - start;
}

// Used after every consumed span to keep m_line in step with m_pos.
int count_newlines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Bytes of 0x80 and above are accepted so UTF-8 encoded identifiers lex as one name without being
// decoded.
bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Python's "unicode-escape" decoding of a string literal body.
std::string unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // A backslash that is the last byte of the body is kept literally.
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      continue;
    }
    char e = body[++i];
    // Reads exactly `digits` hex characters after the escape letter and appends that code point as
    // UTF-8, e.g. "\x41" gives "A"; on success it advances i past them, and it returns false if
    // fewer remain or any is not hex.
    auto hex_escape = [&](std::size_t digits) {
      std::string hex(body.substr(i + 1, digits));
      if (hex.size() != digits) return false;
      for (char h : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
      }
      util::append_utf8(out, static_cast<char32_t>(std::strtoul(hex.c_str(), nullptr, 16)));
      i += digits;
      return true;
    };
    switch (e) {
      // Backslash followed by a newline is a line continuation and produces nothing.
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        if (!hex_escape(2)) throw std::runtime_error("truncated \\xXX escape");
        break;
      case 'u':
        if (!hex_escape(4)) throw std::runtime_error("truncated \\uXXXX escape");
        break;
      case 'U':
        if (!hex_escape(8)) throw std::runtime_error("truncated \\UXXXXXXXX escape");
        break;
      default:
        // Octal escapes take one to three digits: "\101" gives code point 65, while "\18" reads
        // only '1' and leaves '8' as plain text.
        if (e >= '0' && e <= '7') {
          unsigned value = static_cast<unsigned>(e - '0');
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
            value = value * 8 + static_cast<unsigned>(body[++i] - '0');
          }
          util::append_utf8(out, static_cast<char32_t>(value));
        } else {
          // Unrecognised escapes such as "\q" are kept as backslash plus the character.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// Holds the normalised source, the scan position, the current line and the tokens built so far;
// run moves the token vector out, so one Lexer yields its tokens once.
class Lexer {
 public:
  Lexer(std::string source, const std::string& name, const LexerOptions& options)
      : m_src(std::move(source)), m_name(name), m_options(options) {}

  std::vector<Token> run() {
    std::string_view s = m_src;
    while (m_pos < s.size()) {
      // Text before the next tag opener becomes a data token; with no opener left, the rest of the
      // source is the final data token.
      std::size_t tag = find_tag_start(m_pos);
      if (tag == std::string_view::npos) {
        emit_data(s.substr(m_pos), m_line);
        m_line += count_newlines(s.substr(m_pos));
        m_pos = s.size();
        break;
      }
      std::string_view data = s.substr(m_pos, tag - m_pos);
      // The character after '{': '{' for a print tag, '%' for a block tag or '#' for a comment.
      char kind = s[tag + 1];
      // Optional whitespace-control marker directly after the opening delimiter, or 0.
      char sign = tag + 2 < s.size() && (s[tag + 2] == '-' || s[tag + 2] == '+') ? s[tag + 2] : 0;
      // Raw blocks are detected here, before the preceding text is emitted; 0 means the block tag
      // is not "raw".
      std::size_t raw_end = kind == '%' ? match_raw_begin(tag) : 0;
      // A '-' opener strips trailing whitespace from the text before it, so "a  \n{{- x }}" emits
      // the data "a".
      if (sign == '-') {
        emit_data(rstrip(data), m_line);
      } else {
        emit_data(data, m_line);
      }
      // Newlines are counted on the unstripped text because they still occupy source lines.
      m_line += count_newlines(data);
      // For raw, the opening tag (plus whitespace eaten after "-%}") is skipped wholesale and
      // lex_raw_body consumes everything through the endraw tag.
      if (raw_end) {
        m_line += count_newlines(s.substr(tag, raw_end - tag));
        m_pos = raw_end;
        lex_raw_body();
        continue;
      }
      // First byte after the opening delimiter and its marker.
      std::size_t after = tag + 2 + (sign ? 1 : 0);
      if (kind == '#') {
        lex_comment(after);
      } else {
        // The opener token keeps its marker, e.g. the value "{%-".
        m_tokens.push_back(Token{kind == '%' ? TokenType::block_begin : TokenType::var_begin,
                                 std::string(s.substr(tag, after - tag)), m_line});
        m_pos = after;
        lex_tag(kind == '%');
      }
    }
    Token eof;
    eof.type = TokenType::eof;
    // The eof token takes the line of the last token, or 1 when the template produced none.
    eof.line = m_tokens.empty() ? 1 : m_tokens.back().line;
    m_tokens.push_back(eof);
    return std::move(m_tokens);
  }

 private:
  [[noreturn]] void fail(const std::string& message, int line) { throw TemplateError(m_name, line, message); }

  static std::string rstrip(std::string_view text) { return util::py_rstrip(text); }

  // Only a '{' followed by '{', '%' or '#' opens a tag; a lone '{' in text is passed over, so
  // "a{b{{c" returns 3.
  std::size_t find_tag_start(std::size_t from) const {
    std::string_view s = m_src;
    for (std::size_t i = s.find('{', from); i != std::string_view::npos; i = s.find('{', i + 1)) {
      if (i + 1 < s.size() && (s[i + 1] == '{' || s[i + 1] == '%' || s[i + 1] == '#')) return i;
    }
    return std::string_view::npos;
  }

  // Empty spans produce no token, so adjacent tags do not create empty data tokens.
  void emit_data(std::string_view text, int line) {
    if (text.empty()) return;
    m_tokens.push_back(Token{TokenType::data, std::string(text), line});
  }

  // End of "{% raw %}" (or "{%- raw -%}" plus following whitespace) starting at `tag`, or 0.
  std::size_t match_raw_begin(std::size_t tag) const {
    // Accepts only "%}" and "-%}" closers; any other form returns 0 and the tag is lexed as an
    // ordinary block. For "{%- raw -%}\n  x" the result is the offset of 'x'.
    std::string_view s = m_src;
    std::size_t p = tag + 2;
    if (p < s.size() && (s[p] == '-' || s[p] == '+')) ++p;
    p += whitespace_run(s, p);
    if (s.substr(p, 3) != "raw") return 0;
    p += 3;
    p += whitespace_run(s, p);
    if (s.substr(p, 3) == "-%}") return p + 3 + whitespace_run(s, p + 3);
    if (s.substr(p, 2) == "%}") return p + 2;
    return 0;
  }

  // Tries each "{%" after m_pos as an endraw tag; a candidate whose name or closer does not match,
  // such as "{% endraw x %}", is skipped and the search continues.
  void lex_raw_body() {
    std::string_view s = m_src;
    int start_line = m_line;
    for (std::size_t i = s.find("{%", m_pos); i != std::string_view::npos; i = s.find("{%", i + 1)) {
      std::size_t p = i + 2;
      char sign = p < s.size() && (s[p] == '-' || s[p] == '+') ? s[p] : 0;
      if (sign) ++p;
      p += whitespace_run(s, p);
      if (s.substr(p, 6) != "endraw") continue;
      p += 6;
      p += whitespace_run(s, p);
      std::size_t end = 0;
      // "+%}" keeps what follows, "-%}" eats all following whitespace, and plain "%}" drops one
      // newline only under trim_blocks.
      if (s.substr(p, 3) == "+%}") {
        end = p + 3;
      } else if (s.substr(p, 3) == "-%}") {
        end = p + 3 + whitespace_run(s, p + 3);
      } else if (s.substr(p, 2) == "%}") {
        end = p + 2;
        if (m_options.trim_blocks && end < s.size() && s[end] == '\n') ++end;
      } else {
        continue;
      }
      std::string_view body = s.substr(m_pos, i - m_pos);
      // A '-' on the endraw opener strips trailing whitespace from the raw body.
      emit_data(sign == '-' ? std::string_view(rstrip(body)) : body, m_line);
      // Newlines are counted across the body and the endraw tag together.
      m_line += count_newlines(s.substr(m_pos, end - m_pos));
      m_pos = end;
      return;
    }
    // Reaching the end without an endraw tag reports the line where the raw block began.
    fail("Missing end of raw directive", start_line);
  }

  void lex_comment(std::size_t after) {
    std::string_view s = m_src;
    std::size_t end = s.find("#}", after);
    if (end == std::string_view::npos) fail("Missing end of comment tag", m_line);
    std::size_t next = end + 2;
    // The end > after guard stops the '-' of an opening "{#-" from being read as a closing marker
    // in "{#-#}". "-#}" eats all following whitespace, "+#}" leaves it, and plain "#}" drops one
    // newline only under trim_blocks.
    if (end > after && s[end - 1] == '-') {
      next += whitespace_run(s, next);
    } else if (end > after && s[end - 1] == '+') {
      // keeps the following newline
    } else if (m_options.trim_blocks && next < s.size() && s[next] == '\n') {
      ++next;
    }
    m_line += count_newlines(s.substr(m_pos, next - m_pos));
    m_pos = next;
  }

  // Tokens of one tag up to and including its end delimiter.
  void lex_tag(bool block) {
    std::string_view s = m_src;
    // Stack of expected closing brackets; the tag end is only tried while it is empty, so in "{{
    // {'a': 1}}}" the dict's '}' is lexed as an operator before "}}" ends the tag.
    std::vector<char> balance;
    while (m_pos < s.size()) {
      if (balance.empty()) {
        std::size_t end = match_tag_end(block);
        if (end) {
          m_tokens.push_back(Token{block ? TokenType::block_end : TokenType::var_end,
                                   std::string(s.substr(m_pos, end - m_pos)), m_line});
          // The end match may include eaten whitespace, so its newlines are counted too.
          m_line += count_newlines(s.substr(m_pos, end - m_pos));
          m_pos = end;
          return;
        }
      }
      // Whitespace between tokens is skipped, but its newlines still advance m_line.
      std::size_t ws = whitespace_run(s, m_pos);
      if (ws) {
        m_line += count_newlines(s.substr(m_pos, ws));
        m_pos += ws;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[m_pos]);
      if (std::isdigit(c)) {
        lex_number();
      } else if (is_name_start(c)) {
        std::size_t p = m_pos;
        while (p < s.size() && is_name_char(static_cast<unsigned char>(s[p]))) ++p;
        m_tokens.push_back(Token{TokenType::name, std::string(s.substr(m_pos, p - m_pos)), m_line});
        m_pos = p;
      } else if (c == '\'' || c == '"') {
        lex_string(static_cast<char>(c));
      } else {
        lex_operator(balance);
      }
    }
  }

  // Returns the offset after the closing delimiter plus any whitespace it trims, or 0 when m_pos
  // is not at a closer. Print tags have no '+' form and never apply trim_blocks.
  std::size_t match_tag_end(bool block) const {
    std::string_view s = m_src;
    std::size_t p = m_pos;
    if (block) {
      if (s.substr(p, 3) == "+%}") return p + 3;
      if (s.substr(p, 3) == "-%}") return p + 3 + whitespace_run(s, p + 3);
      if (s.substr(p, 2) == "%}") {
        std::size_t end = p + 2;
        if (m_options.trim_blocks && end < s.size() && s[end] == '\n') ++end;
        return end;
      }
      return 0;
    }
    if (s.substr(p, 3) == "-}}") return p + 3 + whitespace_run(s, p + 3);
    if (s.substr(p, 2) == "}}") return p + 2;
    return 0;
  }

  void lex_number() {
    std::string_view s = m_src;
    std::size_t p = m_pos;
    // An underscore is accepted only between two accepted characters, so "1_000" is one run while
    // "1__0" stops after "1" and "1_" stops before the '_'.
    auto digits = [&](std::size_t q, auto accept) {
      // (\d+_)*\d+ style run; returns the end or q when nothing matched.
      std::size_t r = q;
      while (r < s.size() && (accept(s[r]) || (s[r] == '_' && r > q && r + 1 < s.size() && accept(s[r + 1]))))
        ++r;
      return r;
    };
    auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
    std::size_t int_end = digits(p, dec);
    std::size_t end = int_end;
    bool is_float = false;
    // A fraction needs a digit after '.', so "1.foo" lexes as integer 1, operator '.', name "foo".
    if (end < s.size() && s[end] == '.' && end + 1 < s.size() && dec(s[end + 1])) {
      end = digits(end + 1, dec);
      is_float = true;
    }
    // An exponent is taken only when a digit follows the optional sign; "1e" stays integer 1
    // followed by the name "e".
    if (end < s.size() && (s[end] == 'e' || s[end] == 'E')) {
      std::size_t q = end + 1;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      if (q < s.size() && dec(s[q])) {
        end = digits(q, dec);
        is_float = true;
      }
    }
    auto clean = [](std::string_view text) {
      std::string out;
      for (char ch : text) {
        if (ch != '_') out += ch;
      }
      return out;
    };
    // The token text keeps underscores as written; the numeric fields are parsed from a copy with
    // them removed.
    Token token{TokenType::integer, std::string(s.substr(p, end - p)), m_line};
    if (is_float) {
      token.type = TokenType::floating;
      token.float_value = std::strtod(clean(token.value).c_str(), nullptr);
    } else if (s[p] == '0' && p + 1 < s.size() && std::strchr("xXoObB", s[p + 1]) && s[p + 1] != 0) {
      int base = (s[p + 1] == 'x' || s[p + 1] == 'X') ? 16 : (s[p + 1] == 'o' || s[p + 1] == 'O') ? 8 : 2;
      std::size_t q = p + 2;
      while (q < s.size() && (std::isxdigit(static_cast<unsigned char>(s[q])) || s[q] == '_')) ++q;
      token.value = std::string(s.substr(p, q - p));
      token.int_value = std::strtoll(clean(token.value.substr(2)).c_str(), nullptr, base);
      end = q;
    } else {
      // errno is cleared so that an ERANGE seen next comes from this strtoll call alone.
      errno = 0;
      token.int_value = std::strtoll(clean(token.value).c_str(), nullptr, 10);
      if (errno == ERANGE) fail("integer literal too large", m_line);
    }
    m_tokens.push_back(std::move(token));
    m_pos = end;
  }

  // A backslash skips the byte after it, so an escaped quote does not end the string.
  void lex_string(char quote) {
    std::string_view s = m_src;
    std::size_t p = m_pos + 1;
    while (p < s.size() && s[p] != quote) {
      if (s[p] == '\\') ++p;
      ++p;
    }
    // No closing quote before the end of the source.
    if (p >= s.size())
      fail("unexpected char '" + std::string(1, quote) + "' at " + std::to_string(m_pos), m_line);
    std::string_view body = s.substr(m_pos + 1, p - m_pos - 1);
    Token token{TokenType::string, {}, m_line};
    try {
      token.value = unescape(body);
    } catch (const std::runtime_error& e) {
      fail(e.what(), m_line);
    }
    m_tokens.push_back(std::move(token));
    // m_line advances only after the push, so the token keeps the line the string started on.
    m_line += count_newlines(body);
    m_pos = p + 1;
  }

  // Two-character operators are matched first so "**" is not lexed as two '*' tokens.
  void lex_operator(std::vector<char>& balance) {
    std::string_view s = m_src;
    static const char* const two[] = {"**", "//", "==", "!=", "<=", ">="};
    for (const char* op : two) {
      if (s.substr(m_pos, 2) == op) {
        m_tokens.push_back(Token{TokenType::op, op, m_line});
        m_pos += 2;
        return;
      }
    }
    char c = s[m_pos];
    if (!std::strchr("+-/*%~[](){}<>=.:|,;", c)) {
      fail("unexpected char '" + std::string(1, c) + "' at " + std::to_string(m_pos), m_line);
    }
    // Openers push the closer they expect; a closer must match the top, so "( ]" fails with
    // "expected ')'", and a closer with an empty stack fails too.
    if (c == '(' || c == '[' || c == '{') {
      balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (balance.empty()) fail(std::string("unexpected '") + c + "'", m_line);
      char expected = balance.back();
      balance.pop_back();
      if (expected != c) fail(std::string("unexpected '") + c + "', expected '" + expected + "'", m_line);
    }
    m_tokens.push_back(Token{TokenType::op, std::string(1, c), m_line});
    ++m_pos;
  }

  std::string m_src;
  const std::string& m_name;
  LexerOptions m_options;
  std::size_t m_pos = 0;
  int m_line = 1;
  std::vector<Token> m_tokens;
};

}  // namespace

// Newlines are normalised before lexing, so every tokenised line ending is "\n".
std::vector<Token> tokenize(std::string_view source, const std::string& template_name,
                            const LexerOptions& options) {
  return Lexer(normalize_newlines(source, options.keep_trailing_newline), template_name, options).run();
}

// Names and operators are described by their own text; every other type by a fixed phrase.
std::string describe_token(const Token& token) {
  switch (token.type) {
    case TokenType::name:
      return token.value;
    case TokenType::op:
      return token.value;
    case TokenType::data:
      return "template data / text";
    case TokenType::var_begin:
      return "begin of print statement";
    case TokenType::var_end:
      return "end of print statement";
    case TokenType::block_begin:
      return "begin of statement block";
    case TokenType::block_end:
      return "end of statement block";
    case TokenType::string:
      return "string";
    case TokenType::integer:
      return "integer";
    case TokenType::floating:
      return "float";
    case TokenType::eof:
      return "end of template";
  }
  // Reached only for a value outside the listed enumerators.
  return "token";
}

}  // namespace korvel::generators
