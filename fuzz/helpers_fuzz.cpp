// The shared text helpers on arbitrary bytes: a shell word reads back, under the shell's
// quoting rules, as the UTF-8 form of its bytes with nothing left for the shell to
// expand; a stored time renders as a valid UTC time of the same instant or comes back
// untouched; fixed_digits agrees with a plain decimal reading.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "model/shell_word.hpp"
#include "model/stored_time.hpp"
#include "model/text.hpp"

namespace {

bool is_plain_shell_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_';
}

// The argument the shell makes of `word` when the word is built only from plain bytes,
// single-quoted runs and "\'"; nothing when any other byte is left unquoted, which the
// shell could expand, split or treat as syntax.
std::optional<std::string> unquote_shell_word(std::string_view word) {
  std::string out;
  std::size_t at = 0;
  while (at < word.size()) {
    const char c = word[at];
    if (c == '\'') {
      const std::size_t close = word.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(word.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (c == '\\' && at + 1 < word.size() && word[at + 1] == '\'') {
      out += '\'';
      at += 2;
    } else if (is_plain_shell_byte(c)) {
      out += c;
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_shell_word(std::string_view bytes) {
  const std::string word = ostrel::config::shell_word(bytes);
  const auto argument = unquote_shell_word(word);
  OSTREL_FUZZ_CHECK(argument);
  OSTREL_FUZZ_CHECK(*argument == ostrel::text::to_utf8_lossy(bytes));
}

std::optional<std::int64_t> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  std::int64_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The seconds since 1970 that a rendered "YYYY-MM-DD hh:mm:ss UTC" names, when it is a
// well-formed time from 1970 to 9999; nothing otherwise.
std::optional<std::int64_t> rendered_seconds(std::string_view shown) {
  if (shown.size() != 23 || shown[4] != '-' || shown[7] != '-' || shown[10] != ' ' ||
      shown[13] != ':' || shown[16] != ':' || !shown.ends_with(" UTC")) {
    return std::nullopt;
  }
  const auto year = digits_at(shown, 0, 4);
  const auto month = digits_at(shown, 5, 2);
  const auto day = digits_at(shown, 8, 2);
  const auto hour = digits_at(shown, 11, 2);
  const auto minute = digits_at(shown, 14, 2);
  const auto second = digits_at(shown, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  const std::int64_t days = ostrel::config::days_from_civil(*year, static_cast<unsigned>(*month),
                                                            static_cast<unsigned>(*day));
  // A day past the month's end would land in the next month: render it back and compare.
  const std::int64_t seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
  if (ostrel::config::humanize_stored_timestamp(std::to_string(seconds)) != shown)
    return std::nullopt;
  return seconds;
}

void check_humanize(std::string_view text) {
  const std::string shown = ostrel::config::humanize_stored_timestamp(text);
  if (shown == text) return;
  const auto seconds = rendered_seconds(shown);
  OSTREL_FUZZ_CHECK(seconds);
  const std::string_view trimmed = ostrel::text::trim(text);
  bool all_digits = true;
  std::int64_t whole = 0;  // saturates just past the last second of 9999
  for (char c : trimmed) {
    all_digits = all_digits && c >= '0' && c <= '9';
    if (all_digits && whole <= 253402300799) whole = whole * 10 + (c - '0');
  }
  if (all_digits) {
    OSTREL_FUZZ_CHECK(whole == *seconds);  // Unix seconds: the very instant
  } else if (trimmed.size() == 20 && (trimmed[19] == 'Z' || trimmed[19] == 'z')) {
    // A UTC date and time without fraction: the same fields, the separator a space.
    OSTREL_FUZZ_CHECK(shown.substr(0, 10) == trimmed.substr(0, 10));
    OSTREL_FUZZ_CHECK(shown.substr(11, 8) == trimmed.substr(11, 8));
  }
}

void check_fixed_digits(std::string_view text) {
  std::optional<std::uint32_t> expected;
  if (!text.empty() && text.size() <= 32) {
    std::uint64_t value = 0;
    bool digits = true;
    for (char c : text) {
      if (c < '0' || c > '9')
        digits = false;
      else if (value <= UINT32_MAX)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits && value <= UINT32_MAX) expected = static_cast<std::uint32_t>(value);
  }
  if (text.size() <= 32) OSTREL_FUZZ_CHECK(ostrel::config::fixed_digits(text) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_shell_word(bytes);
  check_humanize(bytes);
  check_fixed_digits(bytes);
  return 0;
}
