/*
 * Pins how stored time text becomes a readable UTC line. humanize_stored_timestamp takes seconds
 * since 1970 or a date and time with an offset, and signals failure just by returning its input.
 * days_from_civil is fixed at known dates and then walked day by day, while fixed_digits reports
 * refusal as nullopt.
 */
#include <gtest/gtest.h>

#include "model/stored_time.hpp"

namespace ostrel::config {
namespace {

TEST(HumanizeStoredTimestamp, Table) {
  // The offset is subtracted to reach UTC: 23:59:59 at -05:30 on 29 February 2000 becomes 05:29:59
  // on 1 March. Fractions of a second are dropped, and white space around the text is ignored.
  const std::pair<std::string_view, std::string_view> readable[] = {
      {"0", "1970-01-01 00:00:00 UTC"},
      {" 86400 ", "1970-01-02 00:00:00 UTC"},
      {"0001700000000", "2023-11-14 22:13:20 UTC"},
      {"253402300799", "9999-12-31 23:59:59 UTC"},
      {"951782400", "2000-02-29 00:00:00 UTC"},
      {"2024-02-29T12:00:00+02:00", "2024-02-29 10:00:00 UTC"},
      {"2024-02-29t12:00:00z", "2024-02-29 12:00:00 UTC"},
      {"2000-02-29 23:59:59.123-05:30", "2000-03-01 05:29:59 UTC"},
      {"\xE3\x80\x80"
       "1970-01-01T00:00:00Z\n",
       "1970-01-01 00:00:00 UTC"},
      {"1970-01-01T01:00:00+01:00", "1970-01-01 00:00:00 UTC"},
      {"9999-12-31T23:59:59Z", "9999-12-31 23:59:59 UTC"},
  };
  for (const auto& [input, expected] : readable) {
    EXPECT_EQ(humanize_stored_timestamp(input), expected) << input;
  }
  // Unreadable text comes back exactly as given.
  const std::string_view unreadable[] = {
      "253402300800",
      "99999999999999999999999",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-01-01T00:00:60Z",
      "2024-13-01T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:00:00",
      "2024-01-01T00:00:00.Z",
      "2024-01-01T00:00:00+0200",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00Zx",
      "2024-01-01X00:00:00Z",
      "1969-12-31T23:59:59Z",
      "9999-12-31T23:59:59-00:01",
      "+5",
      "-5",
      "",
      "  ",
      " abc ",
      "2024-\xC3\xA9"
      "1-01T00:00:00Z",
      "\xFF\xFE",
  };
  // The range applies after conversion to UTC: 9999-12-31T23:59:59-00:01 would land in year 10000
  // and is refused.
  for (const std::string_view input : unreadable) {
    EXPECT_EQ(humanize_stored_timestamp(input), input) << input;
  }
}

TEST(DaysFromCivil, KnownDaysAndRoundTripAcrossEras) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
  EXPECT_EQ(days_from_civil(0, 3, 1), -719468);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719529);
  EXPECT_EQ(days_from_civil(9999, 12, 31), 2932896);
  // Consecutive dates of 1600–2400 are consecutive days.
  std::int64_t expected = days_from_civil(1600, 1, 1);
  // The start value comes from the function itself, so this walk proves the steps and the fixed
  // dates above prove the absolute count. The span holds both kinds of century year: 1900 has no
  // 29 February, 2000 has one.
  for (std::int64_t year = 1600; year <= 2400; ++year) {
    for (unsigned month = 1; month <= 12; ++month) {
      for (unsigned day = 1; day <= 31; ++day) {
        const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        const unsigned length = month == 2 ? (leap ? 29 : 28)
                                : (month == 4 || month == 6 || month == 9 || month == 11) ? 30
                                                                                          : 31;
        if (day > length) break;
        ASSERT_EQ(days_from_civil(year, month, day), expected)
            << year << "-" << month << "-" << day;
        ++expected;
      }
    }
  }
}

// Rendering inverts days_from_civil: a rendered time written back as a date and time
// renders the same again.
TEST(HumanizeStoredTimestamp, RenderedDatesReadBack) {
  // The extra 3727 seconds shift the time of day at each step, so more than midnights are tried.
  for (std::int64_t seconds = 0; seconds <= 253402300799; seconds += 86400LL * 997 + 3727) {
    const std::string rendered = humanize_stored_timestamp(std::to_string(seconds));
    // A refused number would come back as at most 12 digits, so the length also proves that it was
    // rendered.
    ASSERT_EQ(rendered.size(), 23u) << seconds;
    const std::string iso = rendered.substr(0, 10) + "T" + rendered.substr(11, 8) + "Z";
    ASSERT_EQ(humanize_stored_timestamp(iso), rendered) << seconds;
  }
}

TEST(FixedDigits, Table) {
  EXPECT_EQ(fixed_digits("07"), 7u);
  EXPECT_EQ(fixed_digits("4294967295"), 4294967295u);
  // One past the largest 32-bit unsigned value is refused, not wrapped to 0.
  EXPECT_EQ(fixed_digits("4294967296"), std::nullopt);
  EXPECT_EQ(fixed_digits(""), std::nullopt);
  EXPECT_EQ(fixed_digits("+1"), std::nullopt);
  EXPECT_EQ(fixed_digits("1 "), std::nullopt);
}

}  // namespace
}  // namespace ostrel::config
