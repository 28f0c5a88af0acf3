/*
 * Checks InputDecoder, which turns raw terminal bytes into key, mouse and paste events, by
 * comparing describe's text form. feed returns the events completed so far and keeps any partial
 * sequence pending. flush stands in for the escape timeout and emits a pending lone ESC as the
 * Escape key.
 */
#include "korvel/tui/toolkit/events.hpp"

#include <gtest/gtest.h>

namespace korvel::tui {
namespace {

std::string decode_all(std::string_view bytes) {
  InputDecoder decoder;
  std::vector<Event> events = decoder.feed(bytes);
  // Flushing after the feed lets a trailing lone ESC come out as the Escape key, as the timeout
  // would.
  std::vector<Event> rest = decoder.flush();
  events.insert(events.end(), rest.begin(), rest.end());
  std::string out;
  for (const Event& e : events) {
    if (!out.empty()) out += ' ';
    out += describe(e);
  }
  return out;
}

TEST(InputDecoder, KeySequences) {
  struct Case {
    const char* bytes;
    const char* events;
  };
  // Modifier parameters follow the xterm rule of 1 plus a bit sum: 5 is ctrl, 2 is shift and 3 is
  // alt. Control bytes map to ctrl letters, so 0x10 is ctrl+p and 0x02 is ctrl+b.
  const Case cases[] = {
      {"a", "key(a)"},
      {"Q?", "key(Q) key(?)"},
      {" ", "key(space)"},
      {"\r", "key(enter)"},
      {"\t", "key(tab)"},
      {"\x1b[Z", "key(shift+tab)"},
      {"\x7f", "key(backspace)"},
      {"\x08", "key(backspace)"},
      {"\x10", "key(ctrl+p)"},
      {"\x02", "key(ctrl+b)"},
      {"\x15", "key(ctrl+u)"},
      {"\x1a", "key(ctrl+z)"},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", "key(up) key(down) key(right) key(left)"},
      {"\x1bOA\x1bOD", "key(up) key(left)"},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~\x1bOH", "key(home) key(end) key(home) key(end) key(home)"},
      {"\x1b[5~\x1b[6~", "key(pageup) key(pagedown)"},
      {"\x1b[2~\x1b[3~", "key(insert) key(delete)"},
      {"\x1bOP\x1bOS\x1b[15~\x1b[24~", "key(f1) key(f4) key(f5) key(f12)"},
      {"\x1b[1;5A", "key(ctrl+up)"},
      {"\x1b[1;2C", "key(shift+right)"},
      {"\x1b[3;3~", "key(alt+delete)"},
      {"\x1bx", "key(alt+x)"},
      {"\x1b", "key(escape)"},  // a lone ESC once the timeout flushes it
      {"\x1b\x1b[A", "key(escape) key(up)"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "key(é) key(日) key(😀)"},
      {"\xFFz", "key(z)"},  // an invalid byte is dropped
      {"\x1b[99X"
       "a",
       "key(a)"},  // an unknown sequence is dropped whole
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.events) << testing::PrintToString(c.bytes);
}

TEST(InputDecoder, MouseSequences) {
  struct Case {
    const char* bytes;
    const char* events;
  };
  // SGR mouse reports are one-based, so 5;3 becomes cell 4,2. Codes 64 and 65 are wheel up and
  // down; adding 32 marks motion, so 35 means motion with no button held.
  const Case cases[] = {
      {"\x1b[<0;5;3M", "mouse(press left 4,2)"},          {"\x1b[<0;5;3m", "mouse(release left 4,2)"},
      {"\x1b[<2;1;1M", "mouse(press right 0,0)"},         {"\x1b[<64;10;20M", "mouse(wheel_up none 9,19)"},
      {"\x1b[<65;10;20M", "mouse(wheel_down none 9,19)"}, {"\x1b[<32;7;8M", "mouse(move left 6,7)"},
      {"\x1b[<35;7;8M", "mouse(move none 6,7)"},          {"\x1b[<0;120;40M", "mouse(press left 119,39)"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.events) << testing::PrintToString(c.bytes);
  InputDecoder decoder;
  auto events = decoder.feed("\x1b[<16;2;2M");
  ASSERT_EQ(events.size(), 1u);
  // The 16 bit in the button code sets the ctrl flag.
  EXPECT_TRUE(std::get<MouseEvent>(events[0]).ctrl);
}

TEST(InputDecoder, BracketedPasteIsOneEventEvenWithEscapesInside) {
  // Everything between the 200~ start marker and the 201~ end marker becomes one paste's text, the
  // carriage return and the up-arrow sequence included; the x after it is a normal key.
  EXPECT_EQ(decode_all("\x1b[200~hello\r\x1b[Aworld\x1b[201~x"), "paste(hello\r\x1b[Aworld) key(x)");
  // Split across reads, the end marker included.
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b[200~ab").empty());
  EXPECT_TRUE(decoder.feed("c\x1b[20").empty());
  // Flushing in the middle of a paste emits nothing: the text waits for the end marker even when
  // that marker is split across reads.
  EXPECT_TRUE(decoder.flush().empty());  // a paste only ends with its marker
  auto events = decoder.feed("1~");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text, "abc");
}

TEST(InputDecoder, SequencesSplitAcrossReadsWaitForTheRest) {
  const std::string bytes = "\x1b[1;5A\x1b[<0;5;3M\xE6\x97\xA5\x1b[15~z";
  // The cut points run from nothing in the first read to nothing in the second, so many of them
  // split a sequence; the decoder must still emit the same events and hold nothing afterwards.
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    InputDecoder decoder;
    std::vector<Event> events = decoder.feed(bytes.substr(0, cut));
    auto more = decoder.feed(bytes.substr(cut));
    events.insert(events.end(), more.begin(), more.end());
    std::string got;
    for (const Event& e : events) got += describe(e) + " ";
    EXPECT_EQ(got, "key(ctrl+up) mouse(press left 4,2) key(日) key(f5) key(z) ") << "cut at " << cut;
    EXPECT_FALSE(decoder.has_pending());
  }
}

TEST(InputDecoder, LoneEscapeWaitsForTheTimeout) {
  InputDecoder decoder;
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  EXPECT_TRUE(decoder.has_pending());
  auto events = decoder.flush();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]).name(), "escape");
  EXPECT_FALSE(decoder.has_pending());
  // Bytes that arrive before the timeout complete the sequence instead.
  EXPECT_TRUE(decoder.feed("\x1b").empty());
  // The ESC kept pending joins these bytes into the down-arrow sequence instead of becoming
  // Escape.
  events = decoder.feed("[B");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]).name(), "down");
}

TEST(KeyNames, RoundTrip) {
  for (const char* name :
       {"q", "?", "ctrl+p", "ctrl+b", "shift+tab", "escape", "enter", "up", "pageup", "pagedown", "home",
        "end", "delete", "f1", "f12", "alt+x", "space", "ctrl+up", "backspace"}) {
    EXPECT_EQ(key(name).name(), name);
  }
  // esc is accepted as another name for escape, and only plain printable keys count as text.
  EXPECT_EQ(key("esc").name(), "escape");
  EXPECT_TRUE(key("a").is_text());
  EXPECT_FALSE(key("ctrl+a").is_text());
  EXPECT_FALSE(key("enter").is_text());
}

}  // namespace
}  // namespace korvel::tui
