// UTF-8 validity and Unicode White_Space handling, shared by every parser.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The code point that the well-formed UTF-8 sequence at the start of `bytes` encodes,
// and the sequence's length in bytes; nothing when no such sequence starts there.
struct CodePoint {
  char32_t value;
  std::size_t length;
};
std::optional<CodePoint> decode_code_point(std::string_view bytes);

// True for the Unicode White_Space code points: U+0009–000D, 0020, 0085, 00A0, 1680,
// 2000–200A, 2028, 2029, 202F, 205F, 3000.
bool is_unicode_whitespace(char32_t code_point);

// `text` without leading and trailing White_Space characters. Invalid UTF-8 is never
// trimmed (the bytes are kept), so the result is always a sub-view of `text`.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when `text` is empty after trim().
bool is_blank(std::string_view text);

// `text` as a quoted string literal for debug forms of values: in double quotes, with
// a backslash before '"' and '\\', \n \r \t \0, and other control characters as
// \u{hex}; everything else as is.
std::string debug_literal(std::string_view text);

// `text` made safe to print on a terminal: each C0 control character, DEL, C1 control
// character (U+0080–U+009F) and bidirectional control (U+061C, U+200E, U+200F,
// U+202A–U+202E, U+2066–U+2069) becomes a visible escape — \n, \r, \t, \xNN for the
// other C0 characters and DEL, \u{NN} for C1, \u{NNNN} for the bidirectional ones —
// and each byte of an invalid UTF-8 sequence becomes \xNN; everything else, backslashes
// included, is kept. Stored text from an agent can then neither move the cursor, erase
// or forge a line, start a terminal command (OSC titles, 8-bit CSI), nor reorder what
// the reader sees.
std::string escape_for_terminal(std::string_view text);

// The first word of `text` (a run of characters that are not White_Space, after any
// leading White_Space) and the text after it. An invalid UTF-8 byte counts as part of a
// word. Both views are empty when `text` is blank.
struct WordSplit {
  std::string_view word;
  std::string_view rest;
};
WordSplit next_word(std::string_view text);

// `text` with its ASCII capitals turned to small letters; every other byte kept.
std::string ascii_lowercase(std::string_view text);

// The value of an ASCII hexadecimal digit of either case; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The lower-case hexadecimal digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// Appends `byte` as two lower-case hexadecimal digits.
void append_hex_byte(std::string& out, unsigned char byte);

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string hex_encode(std::span<const unsigned char> bytes);

}  // namespace ostrel::text
