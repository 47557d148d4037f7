// How long an ask may wait for the user. Wide enough for any OSTREL_APPROVAL_TIMEOUT_SECS
// value (up to 2^64-1 seconds) as well as the daemon's millisecond deadlines; every
// conversion to a clock or a socket option saturates instead of overflowing.
#pragma once

#include <chrono>
#include <cstdint>

#include <sys/time.h>

namespace ostrel::approval {

class ApprovalTimeout {
 public:
  constexpr ApprovalTimeout() = default;
  static constexpr ApprovalTimeout from_seconds(std::uint64_t seconds) {
    return ApprovalTimeout(seconds, 0);
  }
  static constexpr ApprovalTimeout from_millis(std::uint64_t millis) {
    return ApprovalTimeout(millis / 1000, static_cast<std::uint32_t>(millis % 1000));
  }

  std::uint64_t whole_seconds() const { return seconds_; }
  bool is_zero() const { return seconds_ == 0 && millis_ == 0; }

  // Total milliseconds, saturating at 2^64-1.
  std::uint64_t saturating_millis() const;

  // `now` plus this time-out, or the clock's last instant when that would overflow.
  std::chrono::steady_clock::time_point deadline_from(
      std::chrono::steady_clock::time_point now) const;

  // The time-out as a socket option value; saturates at the largest seconds value.
  timeval to_timeval() const;

  friend bool operator==(const ApprovalTimeout&, const ApprovalTimeout&) = default;

 private:
  constexpr ApprovalTimeout(std::uint64_t seconds, std::uint32_t millis)
      : seconds_(seconds), millis_(millis) {}

  std::uint64_t seconds_ = 0;
  std::uint32_t millis_ = 0;  // below 1000
};

// Time a hook keeps for itself after an ask: starting, recording the answer (a busy
// database may hold it for seconds) and printing it.
inline constexpr std::uint64_t kHookAnswerMarginSeconds = 10;

// How long a hook's ask may wait when the agent that runs the hook stops it after
// `agent_deadline_seconds`: the configured time-out, cut so that the hook answers (a
// denial, when nobody answered) kHookAnswerMarginSeconds before the agent gives up on it
// and runs the action unguarded. At least one second.
ApprovalTimeout hook_approval_timeout(std::uint64_t configured_seconds,
                                      std::uint64_t agent_deadline_seconds);

}  // namespace ostrel::approval
