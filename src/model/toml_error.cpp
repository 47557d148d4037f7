#include "model/toml_error.hpp"

#include <algorithm>

#include "model/text.hpp"

namespace ostrel::config {
namespace {

// The `number`th line (from 1) without its line end; empty past the end of the text.
std::string_view source_line(std::string_view source, std::uint32_t number) {
  std::size_t start = 0;
  for (std::uint32_t line = 1; line < number; ++line) {
    std::size_t feed = source.find('\n', start);
    if (feed == std::string_view::npos) return {};
    start = feed + 1;
  }
  std::size_t feed = source.find('\n', start);
  std::string_view line =
      source.substr(start, feed == std::string_view::npos ? source.size() - start : feed - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Number of code points in `line`, counting a stray continuation byte as its own.
std::uint32_t code_points(std::string_view line) {
  std::uint32_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_continuation_byte(line[i]) || i == 0) ++count;
  }
  return count;
}

}  // namespace

std::string toml_error_text(std::string_view source, const std::optional<SourceSpan>& span,
                            std::string_view fault) {
  if (!span) return std::string(fault);
  const std::string number = std::to_string(span->line);
  const std::string gutter(number.size(), ' ');
  // The reader also reports text that is not UTF-8; the message itself must stay text.
  const std::string shown = text::to_utf8_lossy(source_line(source, span->line));
  const std::string_view line = shown;

  // Blanks under the text before the column; tabs stay tabs so the carets line up.
  std::string indent;
  std::uint32_t column = 1;
  for (std::size_t i = 0; i < line.size() && column < span->column; ++i) {
    if (is_continuation_byte(line[i])) continue;
    indent += line[i] == '\t' ? '\t' : ' ';
    ++column;
  }
  std::uint32_t width = 1;
  if (span->end_line == span->line && span->end_column > span->column) {
    width = span->end_column - span->column;
  } else if (span->end_line > span->line) {
    const std::uint32_t length = code_points(line);
    width = length >= span->column ? length - span->column + 1 : 1;
  }
  width = std::max<std::uint32_t>(width, 1);

  std::string text =
      "TOML parse error at line " + number + ", column " + std::to_string(span->column) + "\n";
  text += gutter + " |\n";
  text += number + " | " + shown + "\n";
  text += gutter + " | " + indent + std::string(width, '^') + "\n";
  text += fault;
  return text;
}

}  // namespace ostrel::config
