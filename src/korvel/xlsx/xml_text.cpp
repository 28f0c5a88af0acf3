#include "korvel/xlsx/xml_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "korvel/util/utf8.hpp"

namespace korvel::xlsx {

namespace {

constexpr std::size_t k_none = std::string_view::npos;

bool is_allowed_character(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_name_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == ':' ||
         u == '-' || u == '.' || u >= 0x80;
}

int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The reference at `at` as written, for messages: "&", its name or number (cut short when long,
// never inside a UTF-8 sequence), and ";" when it follows.
std::string quoted_reference(std::string_view text, std::size_t at) {
  constexpr std::size_t k_longest = 32;
  std::size_t end = at + 1;
  while (end < text.size() && end - at < k_longest && (is_name_char(text[end]) || text[end] == '#')) ++end;
  while (end > at + 1 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  if (end < text.size() && text[end] == ';') ++end;
  return "'" + std::string(text.substr(at, end - at)) + "'";
}

struct Reference {
  char32_t character = 0;
  std::size_t length = 0;  // from "&" through ";"; 0 when the reference is at fault
  std::string problem;
};

// The reference that starts at text[at] == '&'. Without a document type only the five predefined
// entities are defined.
Reference read_reference(std::string_view text, std::size_t at) {
  Reference ref;
  const std::size_t after = at + 1;
  if (after < text.size() && text[after] == '#') {
    const bool hex = after + 1 < text.size() && text[after + 1] == 'x';
    const std::size_t digits = after + (hex ? 2 : 1);
    std::size_t end = digits;
    std::uint32_t code = 0;
    for (int d; end < text.size() && (d = digit_value(text[end], hex)) >= 0; ++end) {
      // Held just past the last code point, so that long runs of digits cannot wrap around.
      code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
    }
    if (end == digits || end >= text.size() || text[end] != ';') {
      ref.problem = "malformed character reference " + quoted_reference(text, at);
    } else if (!is_allowed_character(code)) {
      ref.problem =
          "character reference " + quoted_reference(text, at) + " to a character XML does not allow";
    } else {
      ref.character = code;
      ref.length = end + 1 - at;
    }
    return ref;
  }
  std::size_t end = after;
  while (end < text.size() && is_name_char(text[end])) ++end;
  const std::string_view name = text.substr(after, end - after);
  if (name.empty()) {
    ref.problem = "'&' that starts no reference (a literal '&' is written '&amp;')";
    return ref;
  }
  if (end >= text.size() || text[end] != ';') {
    ref.problem = "reference " + quoted_reference(text, at) + " without its ';'";
    return ref;
  }
  static constexpr std::pair<std::string_view, char> k_predefined[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [entity, character] : k_predefined) {
    if (name == entity) {
      ref.character = static_cast<char32_t>(character);
      ref.length = end + 1 - at;
      return ref;
    }
  }
  ref.problem = "undefined entity " + quoted_reference(text, at);
  return ref;
}

bool is_raw_fault_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c != '\t' && c != '\n' && c != '\r';
  // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
  return c == 0xEF && i + 2 < text.size() && text[i + 1] == '\xBF' &&
         (text[i + 2] == '\xBE' || text[i + 2] == '\xBF');
}

constexpr std::size_t k_block = 64;

// Whether the block may hold a raw fault: a control character other than tab, LF and CR, or 0xEF.
// A fixed count of byte tests without an early exit (bitwise operators, not short-circuiting
// ones), which the compiler turns into vector instructions.
bool block_needs_a_look(const char* block) {
  unsigned char any = 0;
  for (std::size_t k = 0; k < k_block; ++k) {
    const auto c = static_cast<unsigned char>(block[k]);
    any |= static_cast<unsigned char>(((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r')) | (c == 0xEF));
  }
  return any != 0;
}

// Offset of the first character written raw that XML does not allow, or k_none.
std::size_t find_raw_fault(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (i + k_block <= n && !block_needs_a_look(text.data() + i)) {
      i += k_block;
      continue;
    }
    for (const std::size_t end = std::min(n, i + k_block); i < end; ++i) {
      if (is_raw_fault_at(text, i)) return i;
    }
  }
  return k_none;
}

XmlTextFault raw_fault(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  char code[16];
  if (c < 0x20) {
    std::snprintf(code, sizeof code, "U+%04X", c);
    return {at, std::string("control character ") + code + ", which XML does not allow"};
  }
  std::snprintf(code, sizeof code, "U+%04X", text[at + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
  return {at, std::string("character ") + code + ", which XML does not allow"};
}

// Walks the markup of a document from its start, only as far as asked, to tell whether an offset
// lies in a comment, CDATA section or processing instruction, where "&" is an ordinary character.
class LiteralSections {
 public:
  explicit LiteralSections(std::string_view xml) : m_xml(xml) {}

  // The end of the section holding `at`, or std::nullopt when `at` is outside them all. Offsets
  // must be asked in increasing order.
  std::optional<std::size_t> end_of_section_holding(std::size_t at) {
    static constexpr std::pair<std::string_view, std::string_view> k_sections[] = {
        {"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
    while (true) {
      const std::size_t lt = m_xml.find('<', m_pos);
      if (lt == k_none || lt > at) {
        if (lt != k_none) m_pos = lt;
        return std::nullopt;
      }
      m_pos = lt + 1;
      for (const auto& [open, close] : k_sections) {
        if (m_xml.compare(lt, open.size(), open) != 0) continue;
        const std::size_t found = m_xml.find(close, lt + open.size());
        m_pos = found == k_none ? m_xml.size() : found + close.size();
        if (at < m_pos) return m_pos;
        break;
      }
    }
  }

 private:
  std::string_view m_xml;
  std::size_t m_pos = 0;
};

// The first fault of `text`, with its references expanded into `out` when given. Raw characters
// are found in one pass over the whole text; references are read where "&" occurs before them.
std::optional<XmlTextFault> scan_text(std::string_view text, std::string* out, LiteralSections* sections) {
  const std::size_t raw = find_raw_fault(text);
  const std::size_t end = std::min(raw, text.size());
  std::size_t at = 0;
  while (at < end) {
    const void* amp = std::memchr(text.data() + at, '&', end - at);
    const std::size_t next =
        amp ? static_cast<std::size_t>(static_cast<const char*>(amp) - text.data()) : end;
    if (out) out->append(text.substr(at, next - at));
    if (next == end) break;
    Reference ref = read_reference(text, next);
    if (ref.length == 0) {
      std::optional<std::size_t> literal_end =
          sections ? sections->end_of_section_holding(next) : std::nullopt;
      if (!literal_end) return XmlTextFault{next, std::move(ref.problem)};
      at = std::min(*literal_end, end);
      continue;
    }
    if (out) util::append_utf8(*out, ref.character);
    at = next + ref.length;
  }
  if (raw != k_none) return raw_fault(text, raw);
  return std::nullopt;
}

// ---- encodings ------------------------------------------------------------------------------

enum class Encoding { utf8, utf16le, utf16be, utf32le, utf32be, latin1 };

bool starts_with_bytes(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The value of the encoding declaration ("<?xml ... encoding='...'?>"), or "".
std::string_view declared_encoding(std::string_view xml) {
  if (!starts_with_bytes(xml, "<?xml")) return {};
  const std::size_t close = xml.find("?>");
  const std::string_view declaration = xml.substr(0, close);
  std::size_t at = declaration.find("encoding");
  if (at == k_none) return {};
  at += 8;
  auto skip_space = [&] {
    while (at < declaration.size() && (declaration[at] == ' ' || declaration[at] == '\t' ||
                                       declaration[at] == '\n' || declaration[at] == '\r')) {
      ++at;
    }
  };
  skip_space();
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  skip_space();
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const std::size_t end = declaration.find(declaration[at], at + 1);
  if (end == k_none) return {};
  return declaration.substr(at + 1, end - at - 1);
}

// As an XML parser tells it: a byte order mark, the bytes of "<" or "<?", else the declaration.
Encoding detect_encoding(std::string_view xml, std::size_t& bom) {
  using namespace std::string_view_literals;
  bom = 0;
  const std::pair<std::string_view, Encoding> marks[] = {{"\0\0\xFE\xFF"sv, Encoding::utf32be},
                                                         {"\xFF\xFE\0\0"sv, Encoding::utf32le},
                                                         {"\xFE\xFF"sv, Encoding::utf16be},
                                                         {"\xFF\xFE"sv, Encoding::utf16le}};
  for (const auto& [mark, encoding] : marks) {
    if (starts_with_bytes(xml, mark)) {
      bom = mark.size();
      return encoding;
    }
  }
  if (starts_with_bytes(xml, "\0\0\0<"sv)) return Encoding::utf32be;
  if (starts_with_bytes(xml, "<\0\0\0"sv)) return Encoding::utf32le;
  if (starts_with_bytes(xml, "\0<"sv)) return Encoding::utf16be;
  if (starts_with_bytes(xml, "<\0"sv)) return Encoding::utf16le;
  const std::string name = util::ascii_lower(declared_encoding(xml));
  return name == "iso-8859-1" || name == "latin1" ? Encoding::latin1 : Encoding::utf8;
}

std::uint32_t read_unit(std::string_view xml, std::size_t at, std::size_t width, bool big_endian) {
  std::uint32_t unit = 0;
  for (std::size_t k = 0; k < width; ++k) {
    const auto byte = static_cast<unsigned char>(xml[at + (big_endian ? k : width - 1 - k)]);
    unit = unit << 8 | byte;
  }
  return unit;
}

}  // namespace

std::optional<XmlTextFault> find_xml_text_fault(std::string_view text) {
  return scan_text(text, nullptr, nullptr);
}

bool has_xml_text_fault(std::string_view text) { return find_xml_text_fault(text).has_value(); }

std::optional<XmlTextFault> find_xml_document_fault(std::string_view xml) {
  LiteralSections sections(xml);
  return scan_text(xml, nullptr, &sections);
}

std::optional<XmlTextFault> decode_xml_text(std::string_view text, std::string& out) {
  return scan_text(text, &out, nullptr);
}

std::optional<XmlTextFault> convert_xml_to_utf8(std::string& xml) {
  std::size_t bom = 0;
  const Encoding encoding = detect_encoding(xml, bom);
  if (encoding == Encoding::utf8) return std::nullopt;
  std::string out;
  out.reserve(xml.size() + xml.size() / 2);
  if (encoding == Encoding::latin1) {
    for (char c : xml) util::append_utf8(out, static_cast<unsigned char>(c));
    xml = std::move(out);
    return std::nullopt;
  }
  const bool big_endian = encoding == Encoding::utf16be || encoding == Encoding::utf32be;
  const std::size_t width = encoding == Encoding::utf16le || encoding == Encoding::utf16be ? 2 : 4;
  const char* name = width == 2 ? "UTF-16" : "UTF-32";
  if ((xml.size() - bom) % width != 0)
    return XmlTextFault{xml.size(), std::string("text ends inside a ") + name + " unit"};
  for (std::size_t at = bom; at < xml.size(); at += width) {
    std::uint32_t code = read_unit(xml, at, width, big_endian);
    if (width == 2 && code >= 0xD800 && code <= 0xDBFF && at + 2 < xml.size()) {
      const std::uint32_t low = read_unit(xml, at + 2, 2, big_endian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        at += 2;
      }
    }
    if ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
      return XmlTextFault{at, std::string("invalid ") + name + " text"};
    }
    util::append_utf8(out, static_cast<char32_t>(code));
  }
  xml = std::move(out);
  return std::nullopt;
}

}  // namespace korvel::xlsx
