/*
 * Walks the <sheetData> element of a worksheet's XML straight over the text and hands each row's
 * and cell's raw attribute values and child texts to a SheetDataSink in document order. Anything
 * outside the usual shape makes the scan stop with an empty optional, leaving the text to the XML
 * parser. find_sheet_data locates the start tag and scan_sheet_data reads it whole. Alternatively,
 * scan_sheet_data_until pauses at a tag at or past an offset, and scan_sheet_data_rest resumes the
 * row loop from that offset, with find_row_split choosing a row start tag a little past the
 * middle.
 */
#include "korvel/xlsx/sheet_data_scanner.hpp"

#include <array>
#include <cstring>

#include "korvel/xlsx/xml_text.hpp"

namespace korvel::xlsx {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Every byte of a multi-byte UTF-8 sequence passes, so non-ASCII names are taken whole without
// decoding them.
bool is_name_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == ':' ||
         u == '-' || u == '.' || u >= 0x80;
}

// Bytes of attribute values the scanner leaves to the parser: "<" and "&", whitespace it would
// normalise, and characters XML may refuse (control characters; U+FFFE and U+FFFF start with 0xEF).
constexpr std::array<bool, 256> k_attribute_value_stops = [] {
  // Bytes 0x00 to 0x1F include tab, LF and CR, which the parser would normalise to spaces inside
  // attribute values.
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[c] = true;
  // 0xEF also leads other characters from U+F000 up, so values holding any of them go to the
  // parser as well.
  stops['<'] = stops['&'] = stops[0xEF] = true;
  return stops;
}();

// The prefix is dropped without checking its namespace: "x:row" and "row" both give "row".
std::string_view local_part(std::string_view qname) {
  std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

class Scanner {
 public:
  // `pos` is where scanning begins; sheet_data needs it at the '<' of the start tag, rows at the
  // next tag inside it.
  Scanner(std::string_view xml, std::size_t pos)
      : m_begin(xml.data()), m_p(xml.data() + pos), m_end(xml.data() + xml.size()) {}

  // Attributes of <sheetData> are ignored. A self-closing <sheetData/> ends the scan at once with
  // done set.
  std::optional<ScanStop> sheet_data(std::string_view qname, SheetDataSink& sink, std::size_t stop_at) {
    if (!open_tag(qname)) return std::nullopt;
    int closed = attributes([](std::string_view, std::string_view) {});
    if (closed == 0) return std::nullopt;
    if (closed == 2) return ScanStop{offset(), true};
    return rows(qname, sink, stop_at);
  }

  // The rows up to the end tag of <sheetData>, pausing at the first tag at or past `stop_at`.
  std::optional<ScanStop> rows(std::string_view qname, SheetDataSink& sink, std::size_t stop_at) {
    while (true) {
      // With stop_at at 5000 and the next '<' at 5012, the cursor moves to 5012 and the scan
      // pauses there, so a resumed scan starts exactly at a tag.
      const char* lt = static_cast<const char*>(std::memchr(m_p, '<', static_cast<std::size_t>(m_end - m_p)));
      if (lt && static_cast<std::size_t>(lt - m_begin) >= stop_at) {
        m_p = lt;
        return ScanStop{offset(), false};
      }
      std::string_view child;
      switch (next_child(qname, child)) {
        case Next::fail:
          return std::nullopt;
        case Next::end:
          return ScanStop{offset(), true};
        case Next::element:
          break;
      }
      // Only <row> children are allowed; any other element, or a row that row() refuses, ends the
      // whole scan empty.
      if (local_part(child) != "row" || !row(child, sink)) return std::nullopt;
    }
  }

 private:
  enum class Next { fail, end, element };

  std::size_t offset() const { return static_cast<std::size_t>(m_p - m_begin); }

  void skip_space() {
    while (m_p < m_end && is_space(*m_p)) ++m_p;
  }

  // Yields an empty view when the cursor is not on a name character.
  std::string_view name() {
    const char* start = m_p;
    while (m_p < m_end && is_name_char(*m_p)) ++m_p;
    return {start, static_cast<std::size_t>(m_p - start)};
  }

  bool open_tag(std::string_view qname) {
    if (m_p >= m_end || *m_p != '<') return false;
    ++m_p;
    return name() == qname;
  }

  // Attributes up to the end of a start tag: 0 when malformed or unusual, 1 when the element
  // has content, 2 when it closes itself.
  template <typename F>
  int attributes(F&& on_attribute) {
    while (true) {
      const char* before = m_p;
      skip_space();
      if (m_p >= m_end) return 0;
      if (*m_p == '>') {
        ++m_p;
        return 1;
      }
      if (*m_p == '/') {
        if (m_p + 1 < m_end && m_p[1] == '>') {
          m_p += 2;
          return 2;
        }
        return 0;
      }
      // After a closing quote the cursor only moves if whitespace follows, so `a="1"b="2"` is
      // refused.
      if (m_p == before) return 0;  // attributes are separated by whitespace
      std::string_view attribute = name();
      if (attribute.empty()) return 0;
      skip_space();
      if (m_p >= m_end || *m_p != '=') return 0;
      ++m_p;
      skip_space();
      if (m_p >= m_end || (*m_p != '"' && *m_p != '\'')) return 0;
      const char quote = *m_p++;
      const char* value_end =
          static_cast<const char*>(std::memchr(m_p, quote, static_cast<std::size_t>(m_end - m_p)));
      if (!value_end) return 0;
      // Any stop byte refuses the tag. The value is then passed undecoded, which is exact because
      // it holds no '&' or '<'.
      for (const char* c = m_p; c < value_end; ++c) {
        if (k_attribute_value_stops[static_cast<unsigned char>(*c)]) return 0;
      }
      on_attribute(attribute, std::string_view(m_p, static_cast<std::size_t>(value_end - m_p)));
      m_p = value_end + 1;
    }
  }

  // Skips text up to the next tag: the end tag of `parent` or a child's start tag.
  Next next_child(std::string_view parent, std::string_view& child) {
    const char* lt = static_cast<const char*>(std::memchr(m_p, '<', static_cast<std::size_t>(m_end - m_p)));
    // A '<' as the very last byte fails.
    if (!lt || lt + 1 >= m_end) return Next::fail;
    // Text between elements is not read, but what XML refuses in it makes the part unreadable.
    if (lt != m_p && has_xml_text_fault(std::string_view(m_p, static_cast<std::size_t>(lt - m_p))))
      return Next::fail;
    m_p = lt;
    // An end tag other than the parent's fails the scan.
    if (lt[1] == '/') return end_tag(parent) ? Next::end : Next::fail;
    // Comments, CDATA sections and processing instructions are not handled here.
    if (lt[1] == '!' || lt[1] == '?') return Next::fail;
    ++m_p;
    child = name();
    return child.empty() ? Next::fail : Next::element;
  }

  bool end_tag(std::string_view qname) {
    // Whitespace is allowed before '>' but not between "</" and the name.
    if (m_end - m_p < 2 || m_p[0] != '<' || m_p[1] != '/') return false;
    m_p += 2;
    if (name() != qname) return false;
    skip_space();
    if (m_p >= m_end || *m_p != '>') return false;
    ++m_p;
    return true;
  }

  // Text content of a leaf element and its end tag. Line ends the parser would normalise and
  // faults it would report are left to it.
  bool leaf_text(std::string_view qname, std::string& buffer, std::string_view& text) {
    // The text runs to the next '<', so an element or CDATA inside the leaf makes end_tag fail.
    const char* lt = static_cast<const char*>(std::memchr(m_p, '<', static_cast<std::size_t>(m_end - m_p)));
    if (!lt) return false;
    std::string_view raw(m_p, static_cast<std::size_t>(lt - m_p));
    if (is_plain_xml_text(raw)) {
      text = raw;
    } else {
      // Text holding CR is refused because of line-end normalisation.
      if (raw.find('\r') != std::string_view::npos) return false;
      buffer.clear();
      // A true result from decode_xml_text makes the scan decline.
      if (decode_xml_text(raw, buffer)) return false;
      // The view points into the member buffer and stays valid only until the next decode into
      // that same buffer.
      text = buffer;
    }
    m_p = lt;
    return end_tag(qname);
  }

  bool row(std::string_view qname, SheetDataSink& sink) {
    // Only r, customHeight, ht and hidden are captured, and for each the first occurrence is kept.
    RawRow raw;
    int closed = attributes([&](std::string_view n, std::string_view v) {
      if (n == "r") {
        if (!raw.r) raw.r = v;
      } else if (n == "customHeight") {
        if (!raw.custom_height) raw.custom_height = v;
      } else if (n == "ht") {
        if (!raw.ht) raw.ht = v;
      } else if (n == "hidden") {
        if (!raw.hidden) raw.hidden = v;
      }
    });
    if (closed == 0) return false;
    // The row is reported before its cells, even when it closes itself, so the sink always sees a
    // row ahead of the cells it holds.
    sink.row(raw);
    if (closed == 2) return true;
    while (true) {
      std::string_view child;
      switch (next_child(qname, child)) {
        case Next::fail:
          return false;
        case Next::end:
          return true;
        case Next::element:
          break;
      }
      if (local_part(child) != "c" || !cell(child, sink)) return false;
    }
  }

  bool cell(std::string_view qname, SheetDataSink& sink) {
    RawCell raw;
    int closed = attributes([&](std::string_view n, std::string_view v) {
      // Only single-letter names count, so longer attributes such as "cm" are ignored.
      if (n.size() != 1) return;
      if (n[0] == 'r') {
        if (!raw.ref) raw.ref = v;
      } else if (n[0] == 's') {
        if (!raw.style) raw.style = v;
      } else if (n[0] == 't') {
        if (!raw.type) raw.type = v;
      }
    });
    if (closed == 0) return false;
    if (closed == 1) {
      while (true) {
        std::string_view child;
        Next next = next_child(qname, child);
        if (next == Next::fail) return false;
        if (next == Next::end) break;
        // The cursor sits just past the child's name. For "<is>" at offset 100 it is at 103, and
        // 103 - 2 - 1 gives back 100.
        const char* child_start = m_p - child.size() - 1;
        std::string_view local = local_part(child);
        if (local == "v") {
          int v_closed = attributes([](std::string_view, std::string_view) {});
          if (v_closed == 0) return false;
          raw.has_v = true;
          // A later <v> replaces an earlier one. <v/> leaves has_v set with empty text.
          raw.v = {};
          if (v_closed == 1 && !leaf_text(child, m_v_buffer, raw.v)) return false;
        } else if (local == "f") {
          std::optional<std::string_view> type, si;
          int f_closed = attributes([&](std::string_view n, std::string_view v) {
            if (n == "t") {
              if (!type) type = v;
            } else if (n == "si") {
              if (!si) si = v;
            }
          });
          if (f_closed == 0) return false;
          raw.has_f = true;
          // An absent t or si reads as an empty view, the same as an empty value.
          raw.f_type = type.value_or(std::string_view());
          raw.f_si = si.value_or(std::string_view());
          raw.f_text = {};
          // A separate buffer from <v>, so a cell's decoded value and formula texts are both still
          // valid when the cell is reported.
          if (f_closed == 1 && !leaf_text(child, m_f_buffer, raw.f_text)) return false;
        } else if (local == "is") {
          int is_closed = attributes([](std::string_view, std::string_view) {});
          if (is_closed == 0) return false;
          if (is_closed == 1 && !skip_to_end_tag(child)) return false;
          raw.has_is = true;
          // The raw, undecoded markup from the '<' of <is> through its end tag or self-closing
          // tag.
          raw.is_xml = std::string_view(child_start, static_cast<std::size_t>(m_p - child_start));
          // Read later only for inline-string cells, but a fault in it spoils the part either way.
          if (has_xml_text_fault(raw.is_xml)) return false;
        } else {
          // Any other child of <c> declines the whole scan.
          return false;
        }
      }
    }
    sink.cell(raw);
    return true;
  }

  // Moves past the end tag of an element that cannot nest in itself (<is>); its content is
  // read by the XML parser later, so only constructs that would hide the end tag are refused.
  bool skip_to_end_tag(std::string_view qname) {
    while (true) {
      const char* lt = static_cast<const char*>(std::memchr(m_p, '<', static_cast<std::size_t>(m_end - m_p)));
      // For "<is><t>a</t></is>": '<t' is stepped over, "</t" fails end_tag and the cursor moves
      // past "</", and then "</is>" matches.
      if (!lt || lt + 1 >= m_end) return false;
      m_p = lt;
      if (lt[1] == '!' || lt[1] == '?') return false;
      if (lt[1] == '/') {
        const char* at = m_p;
        if (end_tag(qname)) return true;
        m_p = at + 2;
        continue;
      }
      ++m_p;
    }
  }

  // Offsets are counted from m_begin; the cursor m_p only moves forward toward m_end.
  const char* m_begin;
  const char* m_p;
  const char* m_end;
  std::string m_v_buffer, m_f_buffer;
};

}  // namespace

// Matches the bare name and then walks back over a prefix. In "<x:sheetData>" the colon before the
// name takes name_start back to the 'x', and the byte before that must be '<'.
std::optional<SheetDataSpan> find_sheet_data(std::string_view xml) {
  constexpr std::string_view k_name = "sheetData";
  std::size_t pos = 0;
  while ((pos = xml.find(k_name, pos)) != std::string_view::npos) {
    std::size_t name_start = pos;
    if (name_start > 0 && xml[name_start - 1] == ':') {
      --name_start;
      while (name_start > 0 && is_name_char(xml[name_start - 1]) && xml[name_start - 1] != ':') --name_start;
    }
    const std::size_t after = pos + k_name.size();
    const bool starts_tag = name_start > 0 && xml[name_start - 1] == '<';
    const bool ends_name =
        after < xml.size() && (is_space(xml[after]) || xml[after] == '>' || xml[after] == '/');
    if (starts_tag && ends_name) {
      const std::size_t begin = name_start - 1;
      // Comments, CDATA sections and document types all open with "<!".
      if (xml.substr(0, begin).find("<!") != std::string_view::npos) return std::nullopt;
      // begin is the offset of '<'; qname is the name as written, prefix included.
      return SheetDataSpan{begin, xml.substr(name_start, after - name_start)};
    }
    pos = after;
  }
  return std::nullopt;
}

std::optional<std::size_t> scan_sheet_data(std::string_view xml, const SheetDataSpan& span,
                                           SheetDataSink& sink) {
  Scanner scanner(xml, span.begin);
  // An unreachable stop, so the result is the offset just past the end tag or the self-closing
  // tag.
  std::optional<ScanStop> stop = scanner.sheet_data(span.qname, sink, std::string_view::npos);
  return stop ? std::optional<std::size_t>(stop->offset) : std::nullopt;
}

std::optional<ScanStop> scan_sheet_data_until(std::string_view xml, const SheetDataSpan& span,
                                              std::size_t stop_at, SheetDataSink& sink) {
  Scanner scanner(xml, span.begin);
  return scanner.sheet_data(span.qname, sink, stop_at);
}

std::optional<std::size_t> scan_sheet_data_rest(std::string_view xml, std::size_t from,
                                                std::string_view qname, SheetDataSink& sink) {
  // Starts inside the row list, so no <sheetData> start tag is read.
  Scanner scanner(xml, from);
  std::optional<ScanStop> stop = scanner.rows(qname, sink, std::string_view::npos);
  return stop ? std::optional<std::size_t>(stop->offset) : std::nullopt;
}

std::optional<std::size_t> find_row_split(std::string_view xml, const SheetDataSpan& span) {
  // The end tag of the element, written last.
  const std::string end_tag = "</" + std::string(span.qname);
  // rfind takes the last "</sheetData" in the whole text.
  const std::size_t end = xml.rfind(end_tag);
  // No end tag after the start, as with a self-closing <sheetData/>.
  if (end == std::string_view::npos || end <= span.begin) return std::nullopt;
  const std::size_t colon = span.qname.find(':');
  // The prefix comes from the element's own name: "x:sheetData" gives "<x:row".
  const std::string row_tag =
      "<" +
      std::string(colon == std::string_view::npos ? std::string_view() : span.qname.substr(0, colon + 1)) +
      "row";
  // 11/20 of the way in: with begin 1000 and end 21000 the search starts at 1000 + 20000 * 11 / 20
  // = 12000.
  std::size_t at = span.begin + (end - span.begin) * 11 / 20;
  while ((at = xml.find(row_tag, at)) != std::string_view::npos && at < end) {
    const std::size_t after = at + row_tag.size();
    // The name must end here, so "<rowBreaks" is not taken for a row.
    if (after < xml.size() && (is_space(xml[after]) || xml[after] == '>' || xml[after] == '/')) return at;
    at = after;
  }
  return std::nullopt;
}

}  // namespace korvel::xlsx
