// Internal to the policy library: the command-text helpers the event facts and the
// command tokens share, and the tokens' entry point. Not for other modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/text.hpp"
#include "policy/protected_paths.hpp"

namespace ostrel::policy {
namespace command_text {

// Byte length of the Unicode White_Space character starting at `i`, or 0. Only the
// lead bytes that can start a White_Space character are decoded.
inline std::size_t space_length_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The ASCII members of White_Space, inline: this runs once per byte of a command.
  if (b0 < 0x80) return b0 == ' ' || (b0 >= '\t' && b0 <= '\r') ? 1 : 0;
  auto continuation = [&](std::size_t k) {
    return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
  };
  auto low6 = [&](std::size_t k) { return static_cast<char32_t>(s[k] & 0x3F); };
  if (b0 == 0xC2 && continuation(i + 1)) {
    return text::is_unicode_whitespace(((b0 & 0x1Fu) << 6) | low6(i + 1)) ? 2 : 0;
  }
  if (b0 >= 0xE1 && b0 <= 0xE3 && continuation(i + 1) && continuation(i + 2)) {
    const char32_t cp = ((b0 & 0x0Fu) << 12) | (low6(i + 1) << 6) | low6(i + 2);
    return text::is_unicode_whitespace(cp) ? 3 : 0;
  }
  return 0;
}

inline bool is_shell_operator(char c) { return c == '&' || c == '|' || c == ';'; }

// Calls `piece` for every non-empty run between separators (Unicode white space, and
// with `at_shell_operators` also "&", "|" and ";").
template <class F>
void for_each_piece(std::string_view s, bool at_shell_operators, F&& piece) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t separator = space_length_at(s, i);
    if (separator == 0 && at_shell_operators && is_shell_operator(s[i])) separator = 1;
    if (separator == 0) {
      ++i;
      continue;
    }
    if (i > start) piece(s.substr(start, i - start));
    i += separator;
    start = i;
  }
  if (start < s.size()) piece(s.substr(start));
}

inline std::string_view trim_quotes(std::string_view s) {
  const auto first = s.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of("'\"");
  return s.substr(first, last - first + 1);
}

}  // namespace command_text

// Appends to `tokens` the semantic tokens of the shell command `target` whose words are
// `words`, and to `read_operands` the operands of the programs in it that read files.
void add_semantic_tokens(std::string_view target, const std::vector<std::string_view>& words,
                         const protected_paths::MarkerList& markers,
                         std::vector<std::string_view>& tokens,
                         std::vector<std::string>& read_operands);

}  // namespace ostrel::policy
