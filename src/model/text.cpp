/*
 * Decodes, checks, repairs, trims and escapes text that is expected to be UTF-8 but may hold
 * arbitrary bytes. The work rests on one strict decoder that either yields a whole code point with
 * its byte length or nothing; callers step forward by that length and choose for themselves what a
 * bad byte means. Repair and terminal escaping ask a second helper how many bytes belong to one
 * error, and its ranges must stay the same as the decoder's. The trimming functions and the word
 * splitter return views into the caller's text, so that text must outlive the result.
 */
#include "model/text.hpp"

#include <cstdint>
#include <optional>

namespace ostrel::text {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes one well-formed UTF-8 sequence at the start of `bytes`.
std::optional<Decoded> decode_one(std::string_view bytes) {
  // Overlong forms, surrogates, values above U+10FFFF and cut-off sequences all give nothing.
  // Bytes after the first sequence are not looked at.
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    // These limits narrow the second byte alone. After 0xE0 a byte below 0xA0 would be an overlong
    // form, after 0xED one above 0x9F would give a surrogate; likewise 0xF0 needs at least 0x90,
    // and 0xF4 at most 0x8F to stay within U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

// Length of the maximal invalid prefix to replace by one U+FFFD (the WHATWG rule:
// a truncated but otherwise valid lead sequence counts as one error).
std::size_t invalid_prefix_length(std::string_view bytes) {
  // Needs a non-empty view whose start decode_one has rejected. The result is at least 1, so loops
  // that advance by it make progress.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t expected = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expected = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expected = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expected = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  // Stops at the first byte that cannot continue the sequence and leaves it for the next round. E2
  // 82 41 gives 2 and keeps the "A"; ED A0 80 gives 1, as A0 is out of range after ED.
  for (; i < expected && i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  return i;
}

// Picks the shortest form but does not check cp, so the caller must pass a valid code point.
// U+FFFD takes the three-byte branch and becomes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the White_Space character ending at `end` (exclusive), or 0.
std::size_t trailing_space_length(std::string_view text, std::size_t end) {
  // Three bytes are enough, because the highest code point that is_unicode_whitespace accepts is
  // U+3000.
  for (std::size_t length = 1; length <= 3 && length <= end; ++length) {
    const auto start = end - length;
    const auto decoded = decode_one(text.substr(start, length));
    // The lengths must match, or a space followed by a stray 0x80 would decode as a one-byte space
    // although the text ends in the stray byte.
    if (decoded && decoded->length == length) {
      return is_unicode_whitespace(decoded->code_point) ? length : 0;
    }
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // ASCII bytes skip the decoder; it would accept them anyway.
    if (b < 0x80) {
      ++i;
      continue;
    }
    const auto decoded = decode_one(bytes.substr(i));
    if (!decoded) return false;
    i += decoded->length;
  }
  return true;
}

// Valid input comes back unchanged. Each bad stretch becomes one U+FFFD, so "a", E2 82, "b" gives
// "a", U+FFFD, "b". The result can be longer than the input, since one bad byte turns into three.
std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto decoded = decode_one(bytes.substr(i));
    if (decoded) {
      out.append(bytes.substr(i, decoded->length));
      i += decoded->length;
    } else {
      append_utf8(out, 0xFFFD);
      i += invalid_prefix_length(bytes.substr(i));
    }
  }
  return out;
}

std::optional<CodePoint> decode_code_point(std::string_view bytes) {
  const auto decoded = decode_one(bytes);
  if (!decoded) return std::nullopt;
  return CodePoint{decoded->code_point, decoded->length};
}

// The zero-width space U+200B and the byte-order mark U+FEFF are not in the set, so trimming keeps
// them. A code point that needs four bytes could not be added without raising the limit in
// trailing_space_length.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = decode_one(text.substr(i));
    // A malformed byte counts as content and ends the trimming.
    if (!decoded || !is_unicode_whitespace(decoded->code_point)) break;
    i += decoded->length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const auto length = trailing_space_length(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Empty text is blank too; a malformed byte makes the text not blank.
bool is_blank(std::string_view text) { return trim_start(text).empty(); }

namespace {

// The directional formatting characters: embeddings, overrides and isolates with their
// terminators, and the implicit marks. Printed raw they reorder what follows on the
// line, so a stored command could show the reviewer something other than what ran.
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// A code point of the Basic Multilingual Plane in lower-case hexadecimal: two digits
// up to U+00FF, four above.
void append_hex_code_point(std::string& out, char32_t code_point) {
  // U+061C is written as 061c, while U+0085 needs just its low byte and is written as 85.
  if (code_point > 0xFF) append_hex_byte(out, static_cast<unsigned char>(code_point >> 8));
  append_hex_byte(out, static_cast<unsigned char>(code_point));
}

}  // namespace

std::string escape_for_terminal(std::string_view text) {
  const auto append_escaped_byte = [](std::string& out, unsigned char byte) {
    out += "\\x";
    append_hex_byte(out, byte);
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        append_escaped_byte(out, byte);
      }
      ++i;
      continue;
    }
    const auto decoded = decode_one(text.substr(i));
    if (!decoded) {
      // Byte by byte: a lone 0x9B is an 8-bit CSI to some terminals.
      const auto length = invalid_prefix_length(text.substr(i));
      for (std::size_t k = 0; k < length; ++k) {
        append_escaped_byte(out, static_cast<unsigned char>(text[i + k]));
      }
      i += length;
      continue;
    }
    // ASCII was dealt with above, so the first test catches exactly the control characters U+0080
    // to U+009F.
    if (decoded->code_point <= 0x9F || is_bidi_control(decoded->code_point)) {
      out += "\\u{";
      append_hex_code_point(out, decoded->code_point);
      out += '}';
    } else {
      out.append(text.substr(i, decoded->length));
    }
    i += decoded->length;
  }
  return out;
}

// Changes A to Z alone, whatever the locale. Bytes of multi-byte characters are left as they are,
// and the length stays the same.
std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Works byte by byte without decoding: bytes from 0x80 up are copied as they are, so malformed
// UTF-8 stays malformed in the result.
std::string debug_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += hex_digit(byte >> 4);
          out += hex_digit(byte);
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// For "  git  log" the word is "git" and the rest is "  log"; the rest keeps its leading white
// space, which the next call trims. An empty word means that no words are left, which is the sign
// for a loop to stop.
WordSplit next_word(std::string_view text) {
  const std::string_view start = trim_start(text);
  std::size_t end = 0;
  while (end < start.size()) {
    const auto decoded = decode_one(start.substr(end));
    if (decoded && is_unicode_whitespace(decoded->code_point)) break;
    // A malformed byte becomes part of the word, one byte at a time, so the loop still advances.
    end += decoded ? decoded->length : 1;
  }
  return {start.substr(0, end), start.substr(end)};
}

void append_hex_byte(std::string& out, unsigned char byte) {
  // High half first, two digits even for small values, so 0x0A gives 0a.
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

std::string hex_encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const unsigned char byte : bytes) append_hex_byte(out, byte);
  return out;
}

}  // namespace ostrel::text
