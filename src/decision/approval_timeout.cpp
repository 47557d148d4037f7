/*
 * Turns a wait held as whole seconds plus leftover milliseconds into a millisecond count, a
 * steady-clock deadline or a timeval, and caps a hook's wait below its agent's deadline.
 */
#include "decision/approval_timeout.hpp"

#include <algorithm>
#include <limits>

namespace ostrel::approval {

std::uint64_t ApprovalTimeout::saturating_millis() const {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing the limit avoids a product that could wrap: 18446744073709551 s still fits with 615
  // ms, but saturates with 616.
  if (seconds_ > (kMax - millis_) / 1000) return kMax;
  return seconds_ * 1000 + millis_;
}

std::chrono::steady_clock::time_point ApprovalTimeout::deadline_from(
    std::chrono::steady_clock::time_point now) const {
  using Clock = std::chrono::steady_clock;
  using Rep = Clock::duration::rep;
  // Room left before the clock's last instant, in whole milliseconds.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  const std::uint64_t wanted = saturating_millis();
  // The sign test comes first, because a negative count cast to unsigned would look like ample
  // room.
  if (room.count() <= 0 || wanted >= static_cast<std::uint64_t>(room.count())) {
    return Clock::time_point::max();
  }
  return now + std::chrono::milliseconds(static_cast<Rep>(wanted));
}

timeval ApprovalTimeout::to_timeval() const {
  constexpr auto kMaxSecs = std::numeric_limits<decltype(timeval::tv_sec)>::max();
  timeval value{};
  if (seconds_ >= static_cast<std::uint64_t>(kMaxSecs)) {
    value.tv_sec = kMaxSecs;
    return value;
  }
  value.tv_sec = static_cast<decltype(timeval::tv_sec)>(seconds_);
  // millis_ stays below 1000, so this is at most 999000, within timeval's microsecond range.
  value.tv_usec = static_cast<decltype(timeval::tv_usec)>(millis_) * 1000;
  return value;
}

ApprovalTimeout hook_approval_timeout(std::uint64_t configured_seconds,
                                      std::uint64_t agent_deadline_seconds) {
  // Comparing first keeps the unsigned subtraction from wrapping; room is at least 1, as clamp
  // needs bounds in order. A deadline of 60 leaves 50.
  const std::uint64_t room = agent_deadline_seconds > kHookAnswerMarginSeconds
                                 ? agent_deadline_seconds - kHookAnswerMarginSeconds
                                 : 1;
  return ApprovalTimeout::from_seconds(std::clamp<std::uint64_t>(configured_seconds, 1, room));
}

}  // namespace ostrel::approval
