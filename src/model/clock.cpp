/*
 * Reads CLOCK_REALTIME through unix_now, from which the other two forms derive.
 */
#include "model/clock.hpp"

#include <time.h>

namespace ostrel::clock {

UnixTime unix_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return {};
  return {static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint32_t>(now.tv_nsec)};
}

std::uint64_t unix_seconds() { return unix_now().seconds; }

std::uint64_t unix_nanos() {
  // Both parts come from one reading, so they describe the same instant.
  const UnixTime now = unix_now();
  return now.seconds * 1'000'000'000u + now.nanoseconds;
}

}  // namespace ostrel::clock
