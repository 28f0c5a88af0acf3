#pragma once

// Character data of workbook XML parts, checked as written. The XML parser expands references
// without judging them: an undefined entity or a reference without its ";" stays as literal
// text, "&#x0;" ends the text there, and raw control characters pass. The reader checks the raw
// text with these functions first, on the parser's path and the sheet-data scanner's alike, so
// that both refuse the same inputs instead of storing altered text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::xlsx {

struct XmlTextFault {
  std::size_t offset = 0;  // of the '&' or character at fault, in the checked text
  std::string problem;     // such as "undefined entity '&nbsp;'"
};

// The first place in `text` (character data or an attribute value, as written) that XML 1.0 does
// not allow: a reference other than the five predefined entities and well-formed character
// references, a character reference to a character outside XML's range (controls other than tab,
// LF and CR, surrogates, U+FFFE, U+FFFF, beyond U+10FFFF), or such a character written raw.
// Only bytes that could be at fault are looked at closely: "&" where it occurs, and control or
// 0xEF bytes, found a block of bytes at a time.
std::optional<XmlTextFault> find_xml_text_fault(std::string_view text);

// Whether find_xml_text_fault finds a fault, for callers that leave reporting it to another path.
bool has_xml_text_fault(std::string_view text);

// The same over a whole document, where "&" is literal inside comments, CDATA sections and
// processing instructions (raw characters are checked everywhere).
std::optional<XmlTextFault> find_xml_document_fault(std::string_view xml);

// Appends `text` to `out` with its references expanded, as the XML parser expands them (line ends
// are left as written); the fault instead when there is one (`out` then holds part of the text).
std::optional<XmlTextFault> decode_xml_text(std::string_view text, std::string& out);

// Whether `text` holds no "&", no byte below 0x20 and no 0xEF byte (which starts U+FFFE and
// U+FFFF): such a text reads as it is written and holds no fault. For the short texts of cells,
// ahead of the functions above.
inline bool is_plain_xml_text(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == '&' || u == 0xEF) return false;
  }
  return true;
}

// Converts a document in UTF-16, UTF-32 or Latin-1 (told by its byte order mark, its first bytes
// or its declaration, as an XML parser tells them) to UTF-8 in place, leaving its declaration as
// written: the result is to be parsed as UTF-8. A UTF-8 document is left as it is. The fault when
// the document is not valid in its encoding.
std::optional<XmlTextFault> convert_xml_to_utf8(std::string& xml);

}  // namespace korvel::xlsx
