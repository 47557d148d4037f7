/*
 * Turns a stored time into seconds since 1970 and writes those out as a UTC date; text that
 * neither parser accepts passes through. The trimmed text picks its parser: digits alone are a
 * count of seconds, everything else must be a date and time. Both parsers yield nothing outside 0
 * to kLastSecond, and rendering relies on that, since its division and remainder need a count that
 * is not negative. The calendar functions work in years that start in March, which puts the leap
 * day last.
 */
#include "model/stored_time.hpp"

#include <array>

#include "model/text.hpp"

namespace ostrel::config {
namespace {

// 9999-12-31 23:59:59 UTC, the last time that renders with a four-digit year.
constexpr std::int64_t kLastSecond = 253402300799;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_leap_year(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Seconds since 1970 of a text made only of ASCII digits; nothing past kLastSecond.
std::optional<std::int64_t> decimal_seconds(std::string_view digits) {
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > kLastSecond) return std::nullopt;  // also keeps the sum from overflowing
  }
  return value;
}

// Two ASCII digits at `at` as a number, if they are digits.
std::optional<std::uint32_t> two_digits(std::string_view text, std::size_t at) {
  return fixed_digits(text.substr(at, 2));
}

// "YYYY-MM-DD?hh:mm:ss[.f+](Z|z|±hh:mm)" as seconds since 1970, if every part holds.
std::optional<std::int64_t> date_time_seconds(std::string_view t) {
  // Nineteen characters up to the seconds and at least one for the zone; this keeps the fixed
  // indexes and substr calls below in range.
  if (t.size() < 20) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto year = fixed_digits(t.substr(0, 4));
  const auto month = two_digits(t, 5);
  const auto day = two_digits(t, 8);
  const auto hour = two_digits(t, 11);
  const auto minute = two_digits(t, 14);
  const auto second = two_digits(t, 17);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is tested before days_in_month uses it as an index, so the order matters. Second 60
  // is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  std::string_view rest = t.substr(19);
  if (rest.starts_with('.')) {
    std::size_t digits = 1;
    while (digits < rest.size() && is_digit(rest[digits])) ++digits;
    if (digits == 1) return std::nullopt;  // a point needs at least one digit
    rest.remove_prefix(digits);            // the fraction does not count
  }

  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const auto zone_hours = two_digits(rest, 1);
    const auto zone_minutes = two_digits(rest, 4);
    if (!zone_hours || !zone_minutes || *zone_hours > 23 || *zone_minutes > 59) return std::nullopt;
    offset = std::int64_t{*zone_hours} * 3600 + std::int64_t{*zone_minutes} * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  // A zone ahead of UTC is subtracted: 12:00:00+02:00 becomes 10:00:00 UTC.
  const std::int64_t seconds =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // The offset can carry a valid date out of range: 1970-01-01T00:00:00+01:00 gives -3600.
  if (seconds < 0 || seconds > kLastSecond) return std::nullopt;
  return seconds;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The exact inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days) {
  // Counts from 0000-03-01 instead, which makes 1970-01-01 day 719468.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing: day 1460, the first leap day, gives 1459 / 365 = 3,
  // where 1460 / 365 would start year 4 too early.
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Five months from March hold 153 days. Day 31 gives 157 / 153 = 1, April, and the next line
  // gives 31 - 31 + 1 = 1.
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 = March
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month =
      static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

void append_padded(std::string& out, std::int64_t value, int width) {
  const std::string digits = std::to_string(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out += '0';
  out += digits;
}

std::string render_utc(std::int64_t seconds) {
  const CivilDate date = civil_from_days(seconds / 86400);
  const std::int64_t of_day = seconds % 86400;
  std::string out;
  out.reserve(23);
  append_padded(out, date.year, 4);
  out += '-';
  append_padded(out, date.month, 2);
  out += '-';
  append_padded(out, date.day, 2);
  out += ' ';
  append_padded(out, of_day / 3600, 2);
  out += ':';
  append_padded(out, of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, of_day % 60, 2);
  out += " UTC";
  return out;
}

}  // namespace

std::string humanize_stored_timestamp(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return std::string(text);
  bool all_digits = true;
  for (const char c : trimmed) all_digits = all_digits && is_digit(c);
  // A sign is not a digit, so "-5" goes to the date parser, fails there and comes back unchanged.
  const auto seconds = all_digits ? decimal_seconds(trimmed) : date_time_seconds(trimmed);
  return seconds ? render_utc(*seconds) : std::string(text);
}

std::optional<std::uint32_t> fixed_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month <= 2) year -= 1;
  // Rounds down for negative years too: year -1 gives era -1 and year_of_era 399, never a negative
  // one.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  // March counts as month 0 and February as 11, so 1 March is day 0 and 1 January is 1532 / 5 =
  // 306.
  const std::int64_t day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

}  // namespace ostrel::config
