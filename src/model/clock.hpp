// The wall clock: every reading of the time of day goes through here, so that there is
// one place that says what a clock before 1970 reads as.
#pragma once

#include <cstdint>

namespace ostrel::clock {

// The time since 1970-01-01 UTC in whole seconds and the nanoseconds past them.
struct UnixTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 10^9
};

// Now; {0, 0} when the clock reads before 1970 or cannot be read.
UnixTime unix_now();

// Now in whole seconds since 1970; 0 before it.
std::uint64_t unix_seconds();

// Now in nanoseconds since 1970; 0 before it. 64 bits hold it until the year 2554.
std::uint64_t unix_nanos();

}  // namespace ostrel::clock
