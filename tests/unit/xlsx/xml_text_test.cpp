/*
 * Tests the XML text helpers: decoding references in character data, finding the first fault in
 * raw text or a whole document, and turning documents in other encodings into UTF-8.
 * decode_xml_text appends its result to a caller's string and returns no fault on success, and
 * find_xml_text_fault must agree with it on every input, including the byte offset of the first
 * fault. find_xml_document_fault applies the same checks to a document but skips references inside
 * comments, CDATA sections and processing instructions. convert_xml_to_utf8 rewrites its argument
 * in place and reports a fault only for broken UTF-16.
 */
#include "korvel/xlsx/xml_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvel::xlsx;
using namespace std::string_literals;

namespace {

// Every case must decode with no fault and also pass find_xml_text_fault, so the two functions
// accept the same set of texts.
TEST(XmlText, DecodesWhatXmlDefines) {
  struct Case {
    std::string raw, decoded;
  } cases[] = {
      {"plain", "plain"},
      {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"caf&#233; &#xe9;&#xE9;", "café éé"},
      {"&#x1F600;&#128512;", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"&#x0000000041;&#0000066;", "AB"},  // leading zeros do not count against the range
      {"&#9;&#xA;&#13;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;",
       "\t\n\r\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"tab\there\nand\rthere", "tab\there\nand\rthere"},  // line ends are the parser's to normalise
      {"\xEF\xBF\xBD \xEF\xBC\xA1 \xEF\xBB\xBF",
       "\xEF\xBF\xBD \xEF\xBC\xA1 \xEF\xBB\xBF"},  // U+FFFD, U+FF21, U+FEFF
      {"a_x0000_b", "a_x0000_b"},                  // spreadsheet escapes are decoded later, by the reader
  };
  for (const Case& c : cases) {
    // Starting from "kept:" checks that decoding appends to the output rather than replacing it.
    std::string out = "kept:";
    EXPECT_EQ(decode_xml_text(c.raw, out), std::nullopt) << c.raw;
    EXPECT_EQ(out, "kept:" + c.decoded) << c.raw;
    EXPECT_EQ(find_xml_text_fault(c.raw), std::nullopt) << c.raw;
  }
}

// Each case is run through both functions: find_xml_text_fault must give the offset and message,
// and decode_xml_text must stop at the same offset.
TEST(XmlText, FaultsNameTheReferenceOrCharacterAndWhereItIs) {
  struct Case {
    std::string raw;
    std::size_t offset;
    std::string problem;
  } cases[] = {
      {"sa&#x0;les", 2, "character reference '&#x0;' to a character XML does not allow"},
      {"&#1;", 0, "character reference '&#1;' to a character XML does not allow"},
      {"x&#x1F;", 1, "character reference '&#x1F;' to a character XML does not allow"},
      {"&#xD800;", 0, "character reference '&#xD800;' to a character XML does not allow"},
      {"&#xDFFF;", 0, "character reference '&#xDFFF;' to a character XML does not allow"},
      {"&#xFFFE;", 0, "character reference '&#xFFFE;' to a character XML does not allow"},
      {"&#65535;", 0, "character reference '&#65535;' to a character XML does not allow"},
      {"&#x110000;", 0, "character reference '&#x110000;' to a character XML does not allow"},
      // Wraps around to 'A' in a 32-bit accumulator.
      {"&#x100000041;", 0, "character reference '&#x100000041;' to a character XML does not allow"},
      {"&#99999999999999999999;", 0,
       "character reference '&#99999999999999999999;' to a character XML does not allow"},
      {"ok &amp; &bogus;", 9, "undefined entity '&bogus;'"},
      {"&nbsp;", 0, "undefined entity '&nbsp;'"},
      {"&AMP;", 0, "undefined entity '&AMP;'"},
      {"&amp x", 0, "reference '&amp' without its ';'"},
      {"AT&T", 2, "reference '&T' without its ';'"},
      {"&amp", 0, "reference '&amp' without its ';'"},
      {"&#xZZ;", 0, "malformed character reference '&#xZZ;'"},
      {"&#;", 0, "malformed character reference '&#;'"},
      {"&#x;", 0, "malformed character reference '&#x;'"},
      {"&#X41;", 0, "malformed character reference '&#X41;'"},
      {"&#65", 0, "malformed character reference '&#65'"},
      {"&#-1;", 0, "malformed character reference '&#-1;'"},
      {"a & b", 2, "'&' that starts no reference (a literal '&' is written '&amp;')"},
      {"&", 0, "'&' that starts no reference (a literal '&' is written '&amp;')"},
      {"a\x01"
       "b",
       1, "control character U+0001, which XML does not allow"},
      {"\x1F", 0, "control character U+001F, which XML does not allow"},
      {"a\0b"s, 1, "control character U+0000, which XML does not allow"},
      {"\xEF\xBF\xBE", 0, "character U+FFFE, which XML does not allow"},
      {"x\xEF\xBF\xBF", 1, "character U+FFFF, which XML does not allow"},
      // The first fault counts, whichever its kind.
      {"\x02&bogus;", 0, "control character U+0002, which XML does not allow"},
      {"&bogus;\x02", 0, "undefined entity '&bogus;'"},
      // Long names are cut short in the message.
      {"&" + std::string(100, 'n') + ";", 0, "undefined entity '&" + std::string(31, 'n') + "'"},
  };
  // The offset is the byte index of the '&' or raw character that starts the fault; in "AT&T" it
  // is 2.
  for (const Case& c : cases) {
    std::optional<XmlTextFault> fault = find_xml_text_fault(c.raw);
    ASSERT_TRUE(fault) << c.raw;
    EXPECT_EQ(fault->offset, c.offset) << c.raw;
    EXPECT_EQ(fault->problem, c.problem) << c.raw;
    std::string out;
    // The decoder's message is not compared, only its offset, so its wording may differ from the
    // finder's.
    std::optional<XmlTextFault> decoded = decode_xml_text(c.raw, out);
    ASSERT_TRUE(decoded) << c.raw;
    EXPECT_EQ(decoded->offset, c.offset) << c.raw;
  }
}

// Raw characters are looked for a block at a time: every place in and across blocks counts.
TEST(XmlText, RawCharactersAreFoundAtEveryPosition) {
  // 200 bytes is long enough that a fault can sit inside a block, at its edges, or across two
  // blocks.
  constexpr std::size_t k_size = 200;
  // Stopping at at + 3 <= k_size leaves room for the three-byte sequences placed below, so none of
  // them is cut short.
  for (std::size_t at = 0; at + 3 <= k_size; ++at) {
    std::string text(k_size, 'x');
    text[at] = '\x07';
    ASSERT_TRUE(find_xml_text_fault(text)) << at;
    EXPECT_EQ(find_xml_text_fault(text)->offset, at);
    // Tab, newline, carriage return and the three-byte forms of U+FFFD and U+FEFF are allowed, so
    // none of them may be reported at any position.
    for (const char* allowed : {"\t", "\n", "\r", "\xEF\xBF\xBD", "\xEF\xBB\xBF"}) {
      std::string ok(k_size, 'x');
      // The replacement is exactly as long as the allowed text, so the string stays 200 bytes and
      // only the bytes at position at change.
      ok.replace(at, std::char_traits<char>::length(allowed), allowed);
      EXPECT_EQ(find_xml_text_fault(ok), std::nullopt) << at;
    }
    std::string nonchar(k_size, 'x');
    // U+FFFF must be found as one fault at its first byte, even when its three bytes straddle a
    // block boundary.
    nonchar.replace(at, 3, "\xEF\xBF\xBF");
    ASSERT_TRUE(find_xml_text_fault(nonchar)) << at;
    EXPECT_EQ(find_xml_text_fault(nonchar)->offset, at);
  }
  // Two of U+FFFF's three bytes at the very end do not make the character, and this call must not
  // report them as a fault.
  EXPECT_EQ(find_xml_text_fault("ab\xEF\xBF"), std::nullopt) << "cut short at the end: not U+FFFF";
}

// Offsets are counted from the start of the document: in the second case "<a>", a ten-byte comment
// and "<b>" come before the faulty entity, putting it at 16.
TEST(XmlText, DocumentsTakeAmpersandsLiterallyInCommentsCdataAndInstructions) {
  struct Case {
    std::string xml;
    std::optional<std::size_t> fault_at;
  } cases[] = {
      {"<a><!-- &bogus; & --><![CDATA[&nbsp; &]]><?pi &x?><b c='&amp;'>&#233;</b></a>", std::nullopt},
      {"<a><!-- & --><b>&bogus;</b></a>", 16},
      {"<a><![CDATA[&]]>&bogus;</a>", 16},
      {"<a b='&bogus;'/>", 6},
      {"<a><!-- \x01 --></a>", 8},  // raw characters are refused everywhere
      {"<a><![CDATA[unclosed &", std::nullopt},
      {"<a><!-- a --><!-- & --> &#1; </a>", 24},
  };
  for (const Case& c : cases) {
    std::optional<XmlTextFault> fault = find_xml_document_fault(c.xml);
    // A missing fault and a fault's offset are compared as one optional value, so a fault reported
    // where none is expected also fails the check.
    EXPECT_EQ(fault ? std::optional<std::size_t>(fault->offset) : std::nullopt, c.fault_at) << c.xml;
  }
}

// Writes each UTF-16 unit as two bytes in the chosen order, after an optional byte order mark;
// characters outside the BMP are already surrogate pairs in the u16string.
std::string utf16(std::u16string_view text, bool big_endian, bool bom) {
  std::string out;
  if (bom) out += big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char16_t u : text) {
    // The high byte is the unit shifted down by 8, the low byte its last 8 bits; for 'é' (0x00E9)
    // they are 0x00 and 0xE9.
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// Writes each code point as four little-endian bytes, with no byte order mark.
std::string utf32le(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((c >> (8 * k)) & 0xFF);
  }
  return out;
}

// convert_xml_to_utf8 changes the document in place and returns no fault on success, so each
// case's document is compared with its expected UTF-8 after the call.
TEST(XmlText, DocumentsInOtherEncodingsBecomeUtf8) {
  const std::string expected = "<?xml version=\"1.0\"?><t>caf\xC3\xA9 \xF0\x9F\x98\x80</t>";
  const std::u16string text16 = u"<?xml version=\"1.0\"?><t>café 😀</t>";
  struct Case {
    const char* name;
    std::string document, utf8;
  } cases[] = {
      {"UTF-16LE with a byte order mark", utf16(text16, false, true), expected},
      {"UTF-16BE with a byte order mark", utf16(text16, true, true), expected},
      {"UTF-16LE told by its first bytes", utf16(text16, false, false), expected},
      {"UTF-16BE told by its first bytes", utf16(text16, true, false), expected},
      {"UTF-32LE", utf32le(U"<?xml version=\"1.0\"?><t>café 😀</t>"), expected},
      {"Latin-1 by its declaration", "<?xml version='1.0' encoding = \"ISO-8859-1\"?><t>caf\xE9</t>",
       "<?xml version='1.0' encoding = \"ISO-8859-1\"?><t>caf\xC3\xA9</t>"},
      {"latin1 by its declaration", "<?xml version=\"1.0\" encoding='latin1'?><t>\xE9</t>",
       "<?xml version=\"1.0\" encoding='latin1'?><t>\xC3\xA9</t>"},
      {"UTF-8 stays", "\xEF\xBB\xBF<t>caf\xC3\xA9</t>", "\xEF\xBB\xBF<t>caf\xC3\xA9</t>"},
      {"an unknown declared encoding reads as UTF-8",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\xC3\xA9</t>",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t>\xC3\xA9</t>"},
  };
  // The loop takes cases by non-const reference because the conversion rewrites c.document.
  for (Case& c : cases) {
    EXPECT_EQ(convert_xml_to_utf8(c.document), std::nullopt) << c.name;
    EXPECT_EQ(c.document, c.utf8) << c.name;
  }

  // A high surrogate with no low surrogate after it is reported as invalid UTF-16.
  std::string lone_surrogate = utf16(u"<t>\xD800</t>", false, true);
  std::optional<XmlTextFault> fault = convert_xml_to_utf8(lone_surrogate);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->problem, "invalid UTF-16 text");
  // One extra byte after whole two-byte units leaves an incomplete unit at the end.
  std::string odd = utf16(u"<t/>", true, true) + "x";
  fault = convert_xml_to_utf8(odd);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->problem, "text ends inside a UTF-16 unit");
}

}  // namespace
