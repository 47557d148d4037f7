/*
 * Decodes first and tests the decoded text, so a replaced invalid sequence also brings on the
 * quotes.
 */
#include "model/shell_word.hpp"

#include "model/text.hpp"

namespace ostrel::config {
namespace {

bool is_shell_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

}  // namespace

std::string shell_word(std::string_view bytes) {
  const std::string word = text::to_utf8_lossy(bytes);
  bool safe = true;
  for (const char c : word) safe = safe && is_shell_safe(c);
  if (safe) return word;  // also the empty word, which gets no quotes
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace ostrel::config
