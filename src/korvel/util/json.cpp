/*
 * Parses JSON text into Json values and writes Json values back as text, following Python's json
 * module in error messages, duplicate keys and the NaN/Infinity literals. A Parser reads the text
 * once through a single byte position. Each parse_* method consumes its construct and leaves the
 * position just past it: parse_value dispatches on the first byte, and objects and arrays check
 * their depth on entry. Output recurses through dump_value, which handles indentation, separators
 * and optional key sorting, while both string writers share needs_escape and write_escape.
 */
#include "korvel/util/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "korvel/util/python_text.hpp"
#include "korvel/util/utf8.hpp"

namespace korvel::util {

// ---- JsonObject ---------------------------------------------------------------------------

JsonObject::JsonObject(std::initializer_list<JsonMember> members) {
  // Going through set makes a repeated key replace the earlier value in the earlier position:
  // {{"a",1},{"b",2},{"a",3}} gives a=3 then b.
  for (const auto& m : members) set(m.key, m.value);
}

// Linear scan that returns the first match; the pointer is into m_members, so a later insert that
// reallocates the vector invalidates it.
const Json* JsonObject::find(std::string_view key) const {
  for (const auto& m : m_members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Json* JsonObject::find(std::string_view key) {
  for (auto& m : m_members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

const Json& JsonObject::at(std::string_view key) const {
  if (const Json* v = find(key)) return *v;
  throw std::out_of_range("missing key: " + std::string(key));
}

// The new member is a null Json, and the returned reference lasts only until the next insert that
// grows the vector.
Json& JsonObject::operator[](std::string_view key) {
  if (Json* v = find(key)) return *v;
  m_members.push_back(JsonMember{std::string(key), Json()});
  return m_members.back().value;
}

// An existing key keeps its position; only new keys go to the end.
void JsonObject::set(std::string key, Json value) {
  if (Json* v = find(key)) {
    *v = std::move(value);
    return;
  }
  m_members.push_back(JsonMember{std::move(key), std::move(value)});
}

// Removes the first member with the key and shifts the later ones down one place; returns false
// when none matches.
bool JsonObject::erase(std::string_view key) {
  auto it =
      std::find_if(m_members.begin(), m_members.end(), [&](const JsonMember& m) { return m.key == key; });
  if (it == m_members.end()) return false;
  m_members.erase(it);
  return true;
}

// Order-sensitive: the same members in a different order compare unequal.
bool JsonObject::operator==(const JsonObject& other) const { return m_members == other.m_members; }

// ---- Json ---------------------------------------------------------------------------------

const Json* Json::get(std::string_view key) const {
  if (!is_object()) return nullptr;
  return as_object().find(key);
}

std::string Json::string_or(std::string_view fallback) const {
  if (is_string()) return as_string();
  return std::string(fallback);
}

// Integers and floats both report "number", so messages do not tell them apart.
std::string_view Json::kind_name() const {
  switch (type()) {
    case Type::null:
      return "null";
    case Type::boolean:
      return "boolean";
    case Type::integer:
    case Type::number:
      return "number";
    case Type::string:
      return "string";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
  }
  return "value";
}

// ---- parser -------------------------------------------------------------------------------

namespace {

// Size an object reaches during parsing before duplicate-key checks move from set's linear scan to
// a hash index.
constexpr std::size_t k_linear_key_limit = 32;

class Parser {
 public:
  explicit Parser(std::string_view text) : m_text(text) {}

  // Only the four JSON whitespace bytes may surround the value; anything else left over fails, so
  // "1 2" gives "Extra data" at char 2.
  Json parse_document() {
    skip_ws();
    Json value = parse_value(0);
    skip_ws();
    if (m_pos != m_text.size()) fail("Extra data", m_pos);
    return value;
  }

 private:
  // Lines are counted by '\n' up to pos, while column and char count characters: in "[\n  x]" with
  // pos 4, the line is 2, line_start is 2, the column is 3 and the char is 4.
  [[noreturn]] void fail(std::string_view what, std::size_t pos) const {
    // Line and column as Python reports them (columns count characters, 1-based).
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < pos && i < m_text.size(); ++i) {
      if (m_text[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = utf8_length(m_text.substr(line_start, pos - line_start)) + 1;
    std::size_t chr = utf8_length(m_text.substr(0, std::min(pos, m_text.size())));
    throw JsonParseError(std::string(what) + ": line " + std::to_string(line) + " column " +
                         std::to_string(column) + " (char " + std::to_string(chr) + ")");
  }

  void skip_ws() {
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++m_pos;
      } else {
        break;
      }
    }
  }

  // substr clamps at the end of the text, so a cut-off literal such as "tru" simply fails to
  // match.
  bool starts_with(std::string_view word) const { return m_text.substr(m_pos, word.size()) == word; }

  // `depth` is the nesting of the enclosing container, and objects and arrays get depth + 1.
  // Literals are matched by prefix only: "trueX" consumes "true" and leaves 'X' for the caller to
  // reject.
  Json parse_value(int depth) {
    if (m_pos >= m_text.size()) fail("Expecting value", m_pos);
    char c = m_text[m_pos];
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        if (starts_with("true")) {
          m_pos += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (starts_with("false")) {
          m_pos += 5;
          return Json(false);
        }
        break;
      case 'n':
        if (starts_with("null")) {
          m_pos += 4;
          return Json();
        }
        break;
      case 'N':
        if (starts_with("NaN")) {
          m_pos += 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (starts_with("Infinity")) {
          m_pos += 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (starts_with("-Infinity")) {
          m_pos += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        // A '-' not starting "-Infinity" must begin a number; parse_number reports a bad digit at
        // the '-'.
        return parse_number();
      default:
        if (c >= '0' && c <= '9') return parse_number();
    }
    // Reached for an unknown byte or for a letter whose literal did not match.
    fail("Expecting value", m_pos);
  }

  // The outermost container has depth 1, so 1000 nested arrays pass and the 1001st fails at its
  // opening bracket.
  void check_depth(int depth) const {
    if (depth > k_json_max_depth) {
      fail("Nesting deeper than " + std::to_string(k_json_max_depth) + " levels", m_pos);
    }
  }

  Json parse_object(int depth) {
    check_depth(depth);
    ++m_pos;  // '{'
    JsonObject obj;
    // Positions of the keys seen so far, once an object is large enough for linear duplicate
    // checks to cost more than the index.
    std::unordered_map<std::string, std::size_t> index;
    skip_ws();
    if (m_pos < m_text.size() && m_text[m_pos] == '}') {
      ++m_pos;
      return Json(std::move(obj));
    }
    while (true) {
      skip_ws();
      // Reached after a comma as well, so a trailing comma as in {"a":1,} fails here.
      if (m_pos >= m_text.size() || m_text[m_pos] != '"') {
        fail("Expecting property name enclosed in double quotes", m_pos);
      }
      std::string key = parse_string();
      skip_ws();
      if (m_pos >= m_text.size() || m_text[m_pos] != ':') fail("Expecting ':' delimiter", m_pos);
      ++m_pos;
      skip_ws();
      Json value = parse_value(depth);
      // Python keeps the last of duplicate keys, at the position of the first.
      auto& members = obj.members();
      // Below the limit, set does the duplicate check by scanning. Once the object holds 32
      // members, every key is indexed once, and from then on the map finds duplicates: a repeat of
      // the 5th key overwrites members[4] in place, and a 33rd new key is indexed at 32 and
      // appended.
      if (members.size() < k_linear_key_limit) {
        obj.set(std::move(key), std::move(value));
        // Checked after set, so the index is built exactly once, on the insert that brings the
        // size to 32; a replacement does not grow the object and cannot trigger it.
        if (members.size() == k_linear_key_limit) {
          for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].key, i);
        }
      } else if (auto it = index.find(key); it != index.end()) {
        members[it->second].value = std::move(value);
      } else {
        index.emplace(key, members.size());
        members.push_back(JsonMember{std::move(key), std::move(value)});
      }
      skip_ws();
      if (m_pos < m_text.size() && m_text[m_pos] == ',') {
        ++m_pos;
        continue;
      }
      if (m_pos < m_text.size() && m_text[m_pos] == '}') {
        ++m_pos;
        return Json(std::move(obj));
      }
      fail("Expecting ',' delimiter", m_pos);
    }
  }

  Json parse_array(int depth) {
    check_depth(depth);
    ++m_pos;  // '['
    JsonArray arr;
    skip_ws();
    if (m_pos < m_text.size() && m_text[m_pos] == ']') {
      ++m_pos;
      return Json(std::move(arr));
    }
    while (true) {
      skip_ws();
      // A trailing comma, as in [1,], fails inside parse_value with "Expecting value" at the ']'.
      arr.push_back(parse_value(depth));
      skip_ws();
      if (m_pos < m_text.size() && m_text[m_pos] == ',') {
        ++m_pos;
        continue;
      }
      if (m_pos < m_text.size() && m_text[m_pos] == ']') {
        ++m_pos;
        return Json(std::move(arr));
      }
      fail("Expecting ',' delimiter", m_pos);
    }
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits starting at `at` without moving m_pos; returns -1 when fewer than four
  // bytes remain or a digit is not hex. "00e9" gives 233.
  int parse_hex4(std::size_t at) const {
    if (at + 4 > m_text.size()) return -1;
    int v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      int h = hex_value(m_text[at + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Starts at the opening quote and ends past the closing one, returning the decoded bytes. Raw
  // bytes below 0x20, including tab and newline, are rejected. Plain runs end only at ASCII bytes,
  // so a valid multi-byte character is never split between two UTF-8 checks.
  std::string parse_string() {
    std::size_t start = m_pos;
    ++m_pos;  // opening quote
    std::string out;
    while (true) {
      // Copy the run of plain bytes in one go.
      std::size_t run = m_pos;
      while (m_pos < m_text.size()) {
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++m_pos;
      }
      if (m_pos > run) {
        std::string_view chunk = m_text.substr(run, m_pos - run);
        if (!is_valid_utf8(chunk)) fail("Invalid UTF-8 in string", run);
        out.append(chunk);
      }
      // Running off the end is reported at the opening quote, not where the text stopped.
      if (m_pos >= m_text.size()) fail("Unterminated string starting at", start);
      char c = m_text[m_pos];
      if (c == '"') {
        ++m_pos;
        return out;
      }
      if (c != '\\') fail("Invalid control character at", m_pos);
      if (m_pos + 1 >= m_text.size()) fail("Unterminated string starting at", start);
      const char e = m_text[m_pos + 1];
      // json_short_escape returns 0 for 'u' and for unknown letters, which sends them on to the
      // switch.
      if (const char plain = json_short_escape(e)) {
        out += plain;
        m_pos += 2;
        continue;
      }
      switch (e) {
        case 'u': {
          int cp = parse_hex4(m_pos + 2);
          // The error is placed at the 'u', one past the backslash.
          if (cp < 0) fail("Invalid \\uXXXX escape", m_pos + 1);
          m_pos += 6;
          if (cp >= 0xD800 && cp <= 0xDBFF && starts_with("\\u")) {
            int lo = parse_hex4(m_pos + 2);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              m_pos += 6;
            }
          }
          // A lone surrogate cannot be written as UTF-8; it becomes U+FFFD.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          append_utf8(out, static_cast<char32_t>(cp));
          continue;
        }
        default:
          // Unknown escape letters fail at the backslash.
          fail("Invalid \\escape", m_pos);
      }
      m_pos += 2;
    }
  }

  // Grammar: an optional '-', then one '0' or a run of digits starting 1–9, an optional fraction,
  // and an optional exponent. "01" stops after the 0 and leaves '1' for the caller to reject. "1."
  // does not consume the '.'. An 'e' without digits is backed out through `save`. A fraction or an
  // exponent makes the value a float, so "1e2" is 100.0 and "-0" is integer 0.
  Json parse_number() {
    std::size_t start = m_pos;
    if (m_text[m_pos] == '-') ++m_pos;
    if (m_pos >= m_text.size()) fail("Expecting value", start);
    if (m_text[m_pos] == '0') {
      ++m_pos;
    } else if (m_text[m_pos] >= '1' && m_text[m_pos] <= '9') {
      while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
    } else {
      fail("Expecting value", start);
    }
    bool is_float = false;
    if (m_pos < m_text.size() && m_text[m_pos] == '.' && m_pos + 1 < m_text.size() &&
        m_text[m_pos + 1] >= '0' && m_text[m_pos + 1] <= '9') {
      is_float = true;
      ++m_pos;
      while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
    }
    if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
      std::size_t save = m_pos;
      ++m_pos;
      if (m_pos < m_text.size() && (m_text[m_pos] == '+' || m_text[m_pos] == '-')) ++m_pos;
      if (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') {
        is_float = true;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
      } else {
        m_pos = save;
      }
    }
    std::string_view token = m_text.substr(start, m_pos - start);
    // A token too large for int64, such as "9223372036854775808", gets result_out_of_range here
    // and falls through to the double parse.
    if (!is_float) {
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
      if (ec == std::errc() && ptr == token.data() + token.size()) return Json(v);
      // Integers beyond 64 bits are kept as the nearest float.
    }
    double d = 0;
    std::from_chars(token.data(), token.data() + token.size(), d);
    return Json(d);
  }

  // A view only: the text must outlive the Parser, which parse_json ensures by parsing within one
  // call. m_pos is the byte offset of the next unread byte.
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// Newline, then indent * level spaces: indent 2 at level 3 gives six spaces.
void append_indent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// `level` is the nesting depth. With indent >= 0, items are joined by "," alone, each on its own
// line, and the closing bracket goes on the parent's level: {"a":[1]} at indent 2 becomes "{\n
// \"a\": [\n    1\n  ]\n}". With indent < 0, item_separator joins items on one line. Empty
// containers are always "[]" or "{}".
void dump_value(std::string& out, const Json& value, const JsonFormat& f, int level) {
  switch (value.type()) {
    case Json::Type::null:
      out += "null";
      return;
    case Json::Type::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case Json::Type::integer:
      out += std::to_string(value.as_int());
      return;
    case Json::Type::number: {
      double d = value.as_float();
      // Non-finite values have no standard JSON form, so they are written as the same literals
      // parse_value accepts.
      if (std::isnan(d))
        out += "NaN";
      else if (std::isinf(d))
        out += d > 0 ? "Infinity" : "-Infinity";
      else
        out += python_float_repr(d);
      return;
    }
    case Json::Type::string:
      append_json_string(out, value.as_string());
      return;
    case Json::Type::array: {
      const auto& arr = value.as_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : arr) {
        if (!first) out += f.indent >= 0 ? std::string_view(",") : f.item_separator;
        first = false;
        if (f.indent >= 0) append_indent(out, f.indent, level + 1);
        dump_value(out, item, f, level + 1);
      }
      if (f.indent >= 0) append_indent(out, f.indent, level);
      out += ']';
      return;
    }
    case Json::Type::object: {
      const auto& obj = value.as_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      // Sorting works on pointers, so the object keeps its own order. stable_sort keeps members
      // with equal keys in insertion order.
      std::vector<const JsonMember*> members;
      members.reserve(obj.size());
      for (const auto& m : obj) members.push_back(&m);
      if (f.sort_keys) {
        std::stable_sort(members.begin(), members.end(), [](const JsonMember* a, const JsonMember* b) {
          return utf8_less_by_code_point(a->key, b->key);
        });
      }
      out += '{';
      bool first = true;
      for (const JsonMember* m : members) {
        if (!first) out += f.indent >= 0 ? std::string_view(",") : f.item_separator;
        first = false;
        if (f.indent >= 0) append_indent(out, f.indent, level + 1);
        append_json_string(out, m->key);
        out += f.key_separator;
        dump_value(out, m->value, f, level + 1);
      }
      if (f.indent >= 0) append_indent(out, f.indent, level);
      out += '}';
      return;
    }
  }
}

}  // namespace

Json parse_json(std::string_view text) { return Parser(text).parse_document(); }

namespace {

// Only control bytes, the quote and the backslash are escaped; bytes from 0x7f up pass through
// raw, so non-ASCII text stays as it is.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes the escape of `c` (one that needs_escape) at `at`; returns the end.
char* write_escape(char* at, unsigned char c) {
  static constexpr char k_hex[] = "0123456789abcdef";
  *at++ = '\\';
  switch (c) {
    case '"':
      *at++ = '"';
      break;
    case '\\':
      *at++ = '\\';
      break;
    case '\n':
      *at++ = 'n';
      break;
    case '\r':
      *at++ = 'r';
      break;
    case '\t':
      *at++ = 't';
      break;
    case '\b':
      *at++ = 'b';
      break;
    case '\f':
      *at++ = 'f';
      break;
    default:
      *at++ = 'u';
      *at++ = '0';
      *at++ = '0';
      *at++ = k_hex[c >> 4];
      *at++ = k_hex[c & 0xF];
  }
  return at;
}

}  // namespace

// Unescaped runs are copied in one append each and flushed before every escape: for a"b, "a" is
// copied, then \", and the final run "b" after the loop.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    char escape[6];
    out.append(escape, static_cast<std::size_t>(write_escape(escape, c) - escape));
  }
  out.append(text.substr(run));
  out += '"';
}

// No bounds check: the caller sizes the buffer for the worst case of six bytes per input byte plus
// two quotes.
char* write_json_string(char* at, std::string_view text) {
  *at++ = '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      at = write_escape(at, c);
    } else {
      *at++ = ch;
    }
  }
  *at++ = '"';
  return at;
}

std::string dump_json(const Json& value) { return dump_json(value, JsonFormat{}); }

// item_separator matters only for a negative indent, where items are then joined by a bare ",";
// key_separator stays ": ".
std::string dump_json_pretty(const Json& value, int indent) {
  JsonFormat f;
  f.indent = indent;
  f.item_separator = ",";
  return dump_json(value, f);
}

std::string dump_json(const Json& value, const JsonFormat& format) {
  std::string out;
  dump_json_to(out, value, format);
  return out;
}

// Appends to `out` and keeps what it already holds.
void dump_json_to(std::string& out, const Json& value, const JsonFormat& format) {
  dump_value(out, value, format, 0);
}

}  // namespace korvel::util
