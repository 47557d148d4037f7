// Internal to the policy library: what a shell command's one reading gives the rules.
// Not for other modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "model/text.hpp"
#include "policy/protected_paths.hpp"
#include "policy/shell_reader.hpp"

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

}  // namespace command_text

// What a shell command's reading gives the rules. Views in `tokens` point into
// `reading` or static literals, so the record must not move once filled
// (EventFacts keeps it on the heap).
struct ShellFacts {
  ShellReading reading;
  // The commands as the shell runs them, one simple command after another joined by
  // " ; " or " | ": each program by its name, then its arguments and input
  // redirections ("< file"); no wrapper, no data word (echo's text, a commit message, a
  // grep pattern), no code string already read as commands, no comment or
  // here-document. The rules' text fragments are matched against it.
  std::string canonical;
  // Each file redirection that writes ("> file", ">> file", "<> file"): a fragment
  // condition also holds when all its fragments occur in one of them, so that a
  // redirection modifies only its own target.
  std::vector<std::string> write_views;
  // The command's words (programs and arguments, no data), then the semantic tokens.
  std::vector<std::string_view> tokens;
  std::vector<std::string_view> words;  // the leading words of `tokens`, for the network facts
  // The files the commands read and write, folded (and, for a protected file reached
  // through an ancestor or a link, the protected file itself): judged as file tools'
  // reads and writes.
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  // Directories holding protected files that a command deletes, moves, links or
  // changes the modes of: each is a write of a protected path.
  std::vector<std::string> protected_writes;
};

// Reads `command` (run in `environment.workspace`) and derives its facts; `markers`
// decide which files are the system's own.
void derive_shell_facts(std::string_view command, const ShellEnvironment& environment,
                        const protected_paths::MarkerList& markers, ShellFacts& facts);

}  // namespace ostrel::policy
