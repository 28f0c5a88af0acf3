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
