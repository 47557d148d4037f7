// The display form of stored times and the date arithmetic behind it. Pure; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::config {

// A stored time (decimal Unix seconds, or a date and time with "Z" or a "+hh:mm" zone)
// as "YYYY-MM-DD hh:mm:ss UTC", for times from 1970 to the end of 9999. Any other text
// comes back exactly as given, untrimmed.
std::string humanize_stored_timestamp(std::string_view text);

// The decimal value of a non-empty text of ASCII digits; nothing for any other text or
// a value above 4294967295.
std::optional<std::uint32_t> fixed_digits(std::string_view text);

// Days from 1970-01-01 to the given proleptic Gregorian date (negative before it).
// REQUIRES: month 1 to 12, day 1 to 31.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace ostrel::config
