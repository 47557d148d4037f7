// Invariant checks inside fuzz targets: a failed check names itself and aborts, which
// both libFuzzer and the replay driver report as a crash with the offending input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define OSTREL_FUZZ_CHECK(condition)                                              \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                                   \
      std::abort();                                                               \
    }                                                                             \
  } while (false)

#include <cstddef>
#include <string_view>

namespace ostrel::fuzz {

// True when `message` ends with " at line L column C", L from 1, and that place lies
// within `text`: no further line than it has, no column past the end of that line.
inline bool ends_with_position_in(std::string_view message, std::string_view text) {
  auto digits_before = [&](std::size_t end, std::size_t& value) -> std::size_t {
    std::size_t start = end;
    while (start > 0 && message[start - 1] >= '0' && message[start - 1] <= '9') --start;
    if (start == end || end - start > 18) return std::string_view::npos;
    value = 0;
    for (std::size_t i = start; i < end; ++i) value = value * 10 + (message[i] - '0');
    return start;
  };
  std::size_t column = 0;
  std::size_t line = 0;
  std::size_t at = digits_before(message.size(), column);
  if (at == std::string_view::npos) return false;
  constexpr std::string_view kColumn = " column ";
  if (at < kColumn.size() || message.substr(at - kColumn.size(), kColumn.size()) != kColumn)
    return false;
  at = digits_before(at - kColumn.size(), line);
  constexpr std::string_view kLine = " at line ";
  if (at == std::string_view::npos || at < kLine.size() ||
      message.substr(at - kLine.size(), kLine.size()) != kLine || line == 0)
    return false;
  // Find the line'th line of `text` and check the column against its length.
  std::size_t begin = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t feed = text.find('\n', begin);
    if (feed == std::string_view::npos) return false;
    begin = feed + 1;
  }
  const std::size_t feed = text.find('\n', begin);
  const std::size_t length = (feed == std::string_view::npos ? text.size() : feed) - begin;
  return column <= length + 1;
}

}  // namespace ostrel::fuzz
