#include <gtest/gtest.h>

#include "model/os_error.hpp"
#include "model/text.hpp"

namespace ostrel::text {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  EXPECT_EQ(to_utf8_lossy("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(to_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated lead counts once
  EXPECT_EQ(to_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(WhiteSpace, TrimAndBlank) {
  EXPECT_EQ(trim(" \t\nabc \r"), "abc");
  EXPECT_EQ(trim("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000, U+00A0
  EXPECT_EQ(trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  EXPECT_EQ(trim("\xC2\x85y\xE2\x80\xA8"), "y");      // U+0085, U+2028
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xE2\x80\x80\x0B"));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_EQ(trim("\xFF "), "\xFF");  // invalid bytes are kept
}

TEST(WhiteSpace, NextWordSplitsAtRunsOfWhiteSpace) {
  const auto first = next_word(
      " \tGET\xE3\x80\x80/a\xFF"
      "b  HTTP/1.1");  // U+3000 separates
  EXPECT_EQ(first.word, "GET");
  const auto second = next_word(first.rest);
  EXPECT_EQ(second.word,
            "/a\xFF"
            "b");  // an invalid byte stays inside its word
  EXPECT_EQ(next_word(second.rest).word, "HTTP/1.1");
  EXPECT_EQ(next_word(" \xC2\xA0 ").word, "");
  EXPECT_EQ(next_word("").rest, "");
}

TEST(TerminalEscape, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ls -la ~/src", "ls -la ~/src"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1b[2K\r[LOG] forged", "\\x1b[2K\\r[LOG] forged"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},  // OSC retitle, BEL
      {"del\x7f", "del\\x7f"},
      {"\xC2\x9B"
       "31m \xC2\x85",
       "\\u{9b}31m \\u{85}"},  // C1 CSI and NEL
      {"\x9B"
       "31m",
       "\\x9b31m"},                // a lone 8-bit CSI byte
      {"\xE2\x82", "\\xe2\\x82"},  // truncated sequence
      {"caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \\n", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA8 \\n"},
      // Bidirectional controls would reorder the line the reviewer reads.
      {"rm -rf /tmp/x\u202E#/ ~ \u202C", "rm -rf /tmp/x\\u{202e}#/ ~ \\u{202c}"},
      {"\u202A\u202B\u202D", "\\u{202a}\\u{202b}\\u{202d}"},
      {"a\u2066b\u2067c\u2068d\u2069", "a\\u{2066}b\\u{2067}c\\u{2068}d\\u{2069}"},
      {"\u200E\u200F\u061C", "\\u{200e}\\u{200f}\\u{061c}"},
      // Their neighbours are ordinary text.
      {"\u2029\u202F\u2065\u206A\u200D", "\u2029\u202F\u2065\u206A\u200D"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_terminal(c.in), c.out) << debug_literal(c.in);
}

TEST(OsError, CarriesDescriptionAndCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel::text
