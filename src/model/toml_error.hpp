// The text of a TOML reading fault, pointing at the place in the source when known.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::config {

// A region of a source text, lines and columns counted from 1 in code points.
// `end_*` is one past the last character; an end before the start marks one character.
struct SourceSpan {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  std::uint32_t end_line = 1;
  std::uint32_t end_column = 1;
};

// With a span:
//   TOML parse error at line 3, column 1
//     |
//   3 | [policy]
//     | ^^^^^^^^
//   <fault>
// The carets cover the span on its first line (at least one). Without a span: the
// fault alone.
std::string toml_error_text(std::string_view source, const std::optional<SourceSpan>& span,
                            std::string_view fault);

}  // namespace ostrel::config
