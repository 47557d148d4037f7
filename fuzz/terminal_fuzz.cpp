// The terminal prompt's text handling on arbitrary bytes: an escaped text is UTF-8,
// holds no control character a terminal acts on nor any bidirectional control, and
// leaves plain text as it was; an answer line's meaning does not depend on the white
// space around it or on ASCII case, and only a short ASCII word means anything.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decision/tty_approval.hpp"
#include "fuzz_check.hpp"
#include "model/text.hpp"

namespace {

using ostrel::approval::ApprovalResponse;

// The code point at `at` of valid UTF-8 text, and its length.
char32_t decode(std::string_view text, std::size_t at, std::size_t& length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (b(0) < 0x80) return length = 1, b(0);
  if (b(0) < 0xE0) return length = 2, ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  if (b(0) < 0xF0) return length = 3, ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  length = 4;
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

// What a terminal would act on, or what would reorder the line: C0 controls, DEL, C1
// controls and the bidirectional controls.
bool is_shown_escaped(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void check_escape(std::string_view bytes) {
  const std::string shown = ostrel::approval::escape_for_terminal(bytes);
  OSTREL_FUZZ_CHECK(ostrel::text::is_valid_utf8(shown));
  for (std::size_t at = 0, length = 0; at < shown.size(); at += length) {
    const char32_t c = decode(shown, at, length);
    OSTREL_FUZZ_CHECK(!is_shown_escaped(c));
  }
  // Text without a backslash or anything to escape comes back as it was.
  bool plain = ostrel::text::is_valid_utf8(bytes) && bytes.find('\\') == std::string_view::npos;
  for (std::size_t at = 0, length = 0; plain && at < bytes.size(); at += length) {
    const char32_t c = decode(bytes, at, length);
    plain = !is_shown_escaped(c);
  }
  if (plain) OSTREL_FUZZ_CHECK(shown == bytes);
}

std::string ascii_flipped(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

void check_answer(std::string_view line) {
  const auto answer = ostrel::approval::classify_terminal_response(line);
  const auto padded =
      ostrel::approval::classify_terminal_response(" \t" + ascii_flipped(line) + "\xC2\xA0\n");
  OSTREL_FUZZ_CHECK(answer == padded);
  if (!answer) return;
  OSTREL_FUZZ_CHECK(*answer == ApprovalResponse::approved() || *answer == ApprovalResponse::denied());
  const std::string_view word = ostrel::text::trim(line);
  OSTREL_FUZZ_CHECK(!word.empty() && word.size() <= 7);
  for (char c : word) OSTREL_FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_escape(bytes);
  check_answer(bytes);
  return 0;
}
