#include "korvel/util/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "korvel/util/whitespace.hpp"

using korvel::util::is_valid_utf8;

namespace {

TEST(Utf8, InvalidBytesAreFoundWhereverTheyFall) {
  // ASCII runs are checked eight bytes at a time: a bad byte must be seen at every offset.
  for (std::size_t length = 0; length < 24; ++length) {
    std::string ascii(length, 'a');
    EXPECT_TRUE(is_valid_utf8(ascii)) << length;
    for (std::size_t at = 0; at < length; ++at) {
      std::string bad = ascii;
      bad[at] = static_cast<char>(0xFF);
      EXPECT_FALSE(is_valid_utf8(bad)) << length << " " << at;
    }
  }
}

TEST(Utf8, SequencesAfterLongAsciiRuns) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::string run(13, 'x');
  const Case cases[] = {
      {run + "\xD0\x9F\xD1\x80\xD0\xB8" + run, true},  // Cyrillic between runs
      {run + "\xE2\x98\xBA", true},
      {run + "\xF0\x9F\x98\x80" + run, true},
      {run + "\xE2\x98", false},            // cut short at the end
      {run + "\xC0\x80" + run, false},      // overlong
      {run + "\xED\xA0\x80" + run, false},  // surrogate
      {run + "\x80" + run, false},          // stray continuation byte
      {run + "\xF4\x90\x80\x80", false},    // past U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size();
}

}  // namespace

// Python's str.strip(): Unicode white space at both ends goes, invalid bytes stay as text.
TEST(Utf8, PyStripTakesUnicodeSpaceFromBothEnds) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"  a b  ", "a b"},
      {"ab\t\n\r\v\f", "ab"},
      {"\x1c"
       "x\x1f",
       "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},  // no-break spaces
      {"x\xE3\x80\x80", "x"},      // ideographic space
      {"x\xC2\x85", "x"},          // next line (U+0085)
      {"\xE2\x80\x83", ""},        // em space alone
      {"a\xC2\xA0 ", "a"},         // ASCII space after a wide one
      {"\xC3\xA9 ", "\xC3\xA9"},   // é, then a space
      {" \xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\xFF x", "\xFF x"},  // an invalid byte is not space
      {" \xC3", "\xC3"},     // cut short at the end
      {"a \xE2\x80", "a \xE2\x80"},
      {"\xE2\x80 a", "\xE2\x80 a"},
      {"a\x80", "a\x80"},  // stray continuation byte
      {"a\xE2\x80\x83"
       "b",
       "a\xE2\x80\x83"
       "b"},  // inner space stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvel::util::py_strip_view(c.text), c.stripped) << c.text;
    EXPECT_EQ(korvel::util::py_strip(c.text), c.stripped) << c.text;
  }
}

// Every byte of a broken sequence is read alone, so that decoding resumes at the next byte the
// way Python's "surrogateescape" does.
TEST(Utf8, DecodeAtReadsOneCharacterOrOneInvalidByte) {
  struct Case {
    std::string text;
    std::size_t at;
    char32_t code_point;
    std::uint32_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", 0, U'a', 1, true},
      {std::string("\0", 1), 0, 0, 1, true},
      {"\xC3\xA9", 0, 0xE9, 2, true},
      {"\xC2\x80", 0, 0x80, 2, true},        // smallest two-byte form
      {"\xE0\xA0\x80", 0, 0x800, 3, true},   // smallest three-byte form
      {"\xED\x9F\xBF", 0, 0xD7FF, 3, true},  // last before the surrogates
      {"\xEE\x80\x80", 0, 0xE000, 3, true},  // first after them
      {"\xF0\x90\x80\x80", 0, 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
      {"x\xF0\x9F\x98\x80", 1, 0x1F600, 4, true},
      {"\x80", 0, 0xFFFD, 1, false},   // stray continuation byte
      {"\xC3", 0, 0xFFFD, 1, false},   // cut short at the end
      {"\xC3(", 0, 0xFFFD, 1, false},  // continuation byte missing
      {"\xE2\x82", 0, 0xFFFD, 1, false},
      {"\xE2\x82", 1, 0xFFFD, 1, false},
      {"\xF0\x9F\x98", 0, 0xFFFD, 1, false},
      {"\xC0\x80", 0, 0xFFFD, 1, false},  // overlong
      {"\xC1\xBF", 0, 0xFFFD, 1, false},
      {"\xE0\x9F\xBF", 0, 0xFFFD, 1, false},
      {"\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0, 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
      {"\xFF", 0, 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    const korvel::util::Utf8Char ch = korvel::util::utf8_decode_at(c.text, c.at);
    EXPECT_EQ(ch.code_point, c.code_point) << c.text << " at " << c.at;
    EXPECT_EQ(ch.length, c.length) << c.text << " at " << c.at;
    EXPECT_EQ(ch.valid, c.valid) << c.text << " at " << c.at;
  }
}

// Whitespace helpers and length see an invalid byte as one character that is not a space.
TEST(Utf8, InvalidBytesAreOneNonSpaceCharacterEach) {
  EXPECT_EQ(korvel::util::utf8_length("a\xE2\x82 b"), 5u);
  EXPECT_EQ(korvel::util::utf8_decode("\xE2\x82\xC2\xA0"), (std::u32string{0xFFFD, 0xFFFD, 0xA0}));
  EXPECT_EQ(korvel::util::collapse_whitespace("\xC2\xA0 a\xFF\xE3\x80\x80 \xE2\x82\xC2\xA0"),
            "a\xFF \xE2\x82");
  EXPECT_EQ(korvel::util::remove_whitespace(" \xED\xA0\x80\xE2\x80\x83x"), "\xED\xA0\x80x");
}
