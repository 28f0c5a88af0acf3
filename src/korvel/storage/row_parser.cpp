#include "korvel/storage/row_parser.hpp"

#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/util/utf8.hpp"

namespace korvel::storage {

namespace {

// Objects up to this size find duplicate keys by a linear scan; larger ones use a hash map
// so that a line with a huge number of keys stays linear.
constexpr std::size_t k_linear_key_limit = 32;

class FlatRowParser {
 public:
  FlatRowParser(std::string_view text, std::vector<util::JsonMember>& scratch)
      : m_text(text), m_members(scratch) {}

  bool parse(util::JsonObject& out) {
    auto& members = m_members;
    members.clear();
    skip_ws();
    if (!eat('{')) return false;
    skip_ws();
    if (eat('}')) return finish(out);
    while (true) {
      skip_ws();
      // Parsed in place: the key and value go straight into the member they end up in.
      util::JsonMember& member = members.emplace_back();
      if (!parse_string(member.key)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      util::Json* slot = &member.value;
      util::Json* earlier = find_earlier(member.key);
      if (earlier != nullptr) slot = earlier;
      if (!parse_scalar(*slot)) return false;
      if (earlier != nullptr) members.pop_back();
      skip_ws();
      if (eat(',')) continue;
      if (eat('}')) return finish(out);
      return false;
    }
  }

 private:
  bool finish(util::JsonObject&) {
    skip_ws();
    return m_pos == m_text.size();
  }

  // The member of an earlier occurrence of the last parsed key, or nullptr. Python keeps the
  // last value of a repeated key at the position of its first occurrence.
  util::Json* find_earlier(const std::string& key) {
    const std::size_t last = m_members.size() - 1;
    if (last < k_linear_key_limit) {
      for (std::size_t i = 0; i < last; ++i) {
        if (m_members[i].key == key) return &m_members[i].value;
      }
      return nullptr;
    }
    if (m_index.empty()) {
      for (std::size_t i = 0; i < last; ++i) m_index.emplace(m_members[i].key, i);
    }
    auto [it, inserted] = m_index.emplace(key, last);
    return inserted ? nullptr : &m_members[it->second].value;
  }

  void skip_ws() {
    while (m_pos < m_text.size()) {
      char c = m_text[m_pos];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++m_pos;
    }
  }

  bool eat(char c) {
    if (m_pos < m_text.size() && m_text[m_pos] == c) {
      ++m_pos;
      return true;
    }
    return false;
  }

  bool parse_string(std::string& out) {
    if (!eat('"')) return false;
    while (true) {
      std::size_t run = m_pos;
      unsigned char high = 0;
      while (m_pos < m_text.size()) {
        unsigned char c = static_cast<unsigned char>(m_text[m_pos]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
        ++m_pos;
      }
      if (m_pos > run) {
        std::string_view chunk = m_text.substr(run, m_pos - run);
        // Plain ASCII needs no UTF-8 check.
        if ((high & 0x80) != 0 && !util::is_valid_utf8(chunk)) return false;
        out.append(chunk);
      }
      if (m_pos >= m_text.size()) return false;
      char c = m_text[m_pos];
      if (c == '"') {
        ++m_pos;
        return true;
      }
      if (c != '\\' || m_pos + 1 >= m_text.size()) return false;
      // "\u" escapes and invalid escapes take the general path.
      const char plain = util::json_short_escape(m_text[m_pos + 1]);
      if (plain == 0) return false;
      out += plain;
      m_pos += 2;
    }
  }

  bool starts_with(std::string_view word) const { return m_text.substr(m_pos, word.size()) == word; }

  bool parse_scalar(util::Json& out) {
    if (m_pos >= m_text.size()) return false;
    char c = m_text[m_pos];
    if (c == '"') {
      if (!out.is_string()) out = util::Json(std::string());
      std::string& text = out.as_string();
      text.clear();
      return parse_string(text);
    }
    if (c == 't' && starts_with("true")) {
      m_pos += 4;
      out = util::Json(true);
      return true;
    }
    if (c == 'f' && starts_with("false")) {
      m_pos += 5;
      out = util::Json(false);
      return true;
    }
    if (c == 'n' && starts_with("null")) {
      m_pos += 4;
      out = util::Json();
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return parse_integer(out);
    return false;
  }

  // Integers only; fractions, exponents and out-of-range values take the general path.
  bool parse_integer(util::Json& out) {
    std::size_t start = m_pos;
    if (m_text[m_pos] == '-') ++m_pos;
    if (m_pos >= m_text.size()) return false;
    if (m_text[m_pos] == '0') {
      ++m_pos;
    } else if (m_text[m_pos] >= '1' && m_text[m_pos] <= '9') {
      while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
    } else {
      return false;
    }
    if (m_pos < m_text.size()) {
      char next = m_text[m_pos];
      if (next == '.' || next == 'e' || next == 'E' || (next >= '0' && next <= '9')) return false;
    }
    std::int64_t value = 0;
    const char* first = m_text.data() + start;
    const char* last = m_text.data() + m_pos;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    out = util::Json(value);
    return true;
  }

  std::string_view m_text;
  std::size_t m_pos = 0;
  std::vector<util::JsonMember>& m_members;
  std::unordered_map<std::string, std::size_t> m_index;
};

}  // namespace

bool try_parse_flat_row(std::string_view line, util::JsonObject& out) {
  // Members are parsed straight into the row, reserved at the size of the row before: the
  // rows of a sheet share their keys, so most rows are sized exactly without growing.
  thread_local std::size_t previous_size = 0;
  auto& members = out.members();
  members.clear();
  if (members.capacity() < previous_size) members.reserve(previous_size);
  FlatRowParser parser(line, members);
  bool ok = parser.parse(out);
  if (ok) previous_size = members.size();
  return ok;
}

}  // namespace korvel::storage
