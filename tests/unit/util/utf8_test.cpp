#include "korvel/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {run + "\xE2\x98", false},          // cut short at the end
      {run + "\xC0\x80" + run, false},    // overlong
      {run + "\xED\xA0\x80" + run, false},  // surrogate
      {run + "\x80" + run, false},        // stray continuation byte
      {run + "\xF4\x90\x80\x80", false},  // past U+10FFFF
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
      {"\x1c" "x\x1f", "x"},
      {"\xC2\xA0x\xC2\xA0", "x"},                // no-break spaces
      {"x\xE3\x80\x80", "x"},                    // ideographic space
      {"x\xC2\x85", "x"},                        // next line (U+0085)
      {"\xE2\x80\x83", ""},                      // em space alone
      {"a\xC2\xA0 ", "a"},                       // ASCII space after a wide one
      {"\xC3\xA9 ", "\xC3\xA9"},                 // é, then a space
      {" \xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"\xFF x", "\xFF x"},                      // an invalid byte is not space
      {" \xC3", "\xC3"},                         // cut short at the end
      {"a \xE2\x80", "a \xE2\x80"},
      {"\xE2\x80 a", "\xE2\x80 a"},
      {"a\x80", "a\x80"},                        // stray continuation byte
      {"a\xE2\x80\x83" "b", "a\xE2\x80\x83" "b"},  // inner space stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(korvel::util::py_strip_view(c.text), c.stripped) << c.text;
    EXPECT_EQ(korvel::util::py_strip(c.text), c.stripped) << c.text;
  }
}
