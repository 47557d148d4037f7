#include "model/clock.hpp"

#include <time.h>

#include <gtest/gtest.h>

namespace ostrel::clock {
namespace {

TEST(Clock, ReadsTheWallClockInEachUnit) {
  const auto before = static_cast<std::uint64_t>(::time(nullptr));
  const UnixTime now = unix_now();
  const std::uint64_t seconds = unix_seconds();
  const std::uint64_t nanos = unix_nanos();
  const auto after = static_cast<std::uint64_t>(::time(nullptr));

  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
  // time() may read a coarser clock that trails the precise one by a tick.
  EXPECT_GE(now.seconds, before);
  EXPECT_LE(now.seconds, after + 1);
  EXPECT_GE(seconds, now.seconds);
  EXPECT_LE(seconds, after + 1);
  EXPECT_GE(nanos / 1'000'000'000u, seconds);
  EXPECT_LE(nanos / 1'000'000'000u, after + 1);
  EXPECT_GT(nanos, std::uint64_t{1'600'000'000} * 1'000'000'000u);  // after September 2020
}

}  // namespace
}  // namespace ostrel::clock
